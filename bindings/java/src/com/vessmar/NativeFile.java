package com.vessmar;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;

/**
 * On Windows: which {@code QuorlynCap.dll} fits this JVM. A 64-bit JVM loads only the 64-bit DLL
 * and a 32-bit JVM only the 32-bit one; a release lays both out (docs/INSTALL.md): the installer's
 * {@code win64\bin} and {@code win32\bin}, a zip's {@code bin}, each beside the {@code java}
 * folder of the jar. The architecture of a DLL is its PE header's machine.
 */
final class NativeFile {
    static final String X86 = "x86";
    static final String X64 = "x64";
    static final String FILE_NAME = "QuorlynCap.dll";

    private NativeFile() {
    }

    /** "32-bit (x86)", "64-bit (x64)", or the machine as the header gives it. */
    static String describe(String machine) {
        if (X86.equals(machine)) return "32-bit (x86)";
        if (X64.equals(machine)) return "64-bit (x64)";
        return machine;
    }

    /** The folder of a release's tree of that architecture (the installer's). */
    static String folder(String machine) {
        return X64.equals(machine) ? "win64" : "win32";
    }

    /** The architecture a DLL must have for this JVM. */
    static String jvmArchitecture() {
        String model = System.getProperty("sun.arch.data.model", "");
        if (!model.isEmpty()) return model.equals("64") ? X64 : X86;
        return System.getProperty("os.arch", "").contains("64") ? X64 : X86;
    }

    /** "x86", "x64", "machine 0x...." for another machine, or null for a file that is no Windows DLL. */
    static String machine(File file) {
        try (RandomAccessFile in = new RandomAccessFile(file, "r")) {
            byte[] head = new byte[64];
            if (in.read(head) < 64 || head[0] != 'M' || head[1] != 'Z') return null;
            long at = (head[60] & 0xFFL) | (head[61] & 0xFFL) << 8 | (head[62] & 0xFFL) << 16 | (head[63] & 0xFFL) << 24;
            byte[] pe = new byte[6];
            in.seek(at);
            if (in.read(pe) < 6 || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return null;
            int machine = (pe[4] & 0xFF) | (pe[5] & 0xFF) << 8;
            if (machine == 0x14C) return X86;
            if (machine == 0x8664) return X64;
            return String.format("machine 0x%04x", machine);
        } catch (IOException | RuntimeException unreadable) {
            return null;
        }
    }

    /**
     * The places for the DLL, in order: each folder of {@code java.library.path}, then around the
     * jar's folder ({@code <root>\java}): {@code <root>\win64\bin} or {@code win32\bin}, this JVM's
     * first, then {@code <root>\bin}.
     */
    static List<File> candidates(String libraryPath, File jarFolder, String mine) {
        List<File> places = new ArrayList<>();
        for (String folder : libraryPath.split(Pattern.quote(File.pathSeparator))) {
            if (!folder.isEmpty()) places.add(new File(folder, FILE_NAME));
        }
        if (jarFolder != null) {
            File root = jarFolder.getParentFile();
            if (root != null) {
                String other = X64.equals(mine) ? X86 : X64;
                places.add(new File(new File(new File(root, folder(mine)), "bin"), FILE_NAME));
                places.add(new File(new File(new File(root, folder(other)), "bin"), FILE_NAME));
                places.add(new File(new File(root, "bin"), FILE_NAME));
            }
        }
        return places;
    }

    /** The outcome of a search: the file to load, or none and the files of the other architecture. */
    static final class Choice {
        final File file;
        final List<File> others = new ArrayList<>();

        Choice(File file) {
            this.file = file;
        }
    }

    static Choice choose(List<File> places, String mine) {
        Choice none = new Choice(null);
        for (File place : places) {
            if (!place.isFile()) continue;
            String machine = machine(place);
            if (machine == null || machine.equals(mine)) return new Choice(place);
            if (!none.others.contains(place)) none.others.add(place);
        }
        return none;
    }

    /** The error's text when only DLLs of the other architecture were found. */
    static String otherArchitecture(List<File> others, String mine) {
        String other = X64.equals(mine) ? X86 : X64;
        StringBuilder files = new StringBuilder();
        for (File file : others) files.append(files.length() == 0 ? "" : ", ").append(file.getPath());
        return "only the " + describe(other) + " " + FILE_NAME + " is there (" + files + "); this "
            + describe(mine) + " JVM needs the " + describe(mine) + " one (QuorlynCap-V-" + folder(mine)
            + ".zip, or the installer's " + folder(mine) + "\\bin), or a " + describe(other) + " JVM";
    }
}
