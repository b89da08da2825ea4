package com.vessmar;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** Which QuorlynCap.dll a Windows JVM takes from a release's folders, shown with fake PE headers. */
public class NativeFileTest {
    private File root;

    @Before
    public void makeRoot() throws IOException {
        root = Files.createTempDirectory("qcap-native-file").toFile();
    }

    @After
    public void removeRoot() throws IOException {
        Files.walk(root.toPath()).sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
    }

    /** A file with a PE header of the given machine and nothing else. */
    private File dll(String folder, int machine) throws IOException {
        File file = new File(new File(root, folder), NativeFile.FILE_NAME);
        file.getParentFile().mkdirs();
        byte[] head = new byte[256];
        head[0] = 'M';
        head[1] = 'Z';
        head[60] = (byte) 128;
        head[128] = 'P';
        head[129] = 'E';
        head[132] = (byte) machine;
        head[133] = (byte) (machine >> 8);
        try (FileOutputStream out = new FileOutputStream(file)) {
            out.write(head);
        }
        return file;
    }

    @Test
    public void theMachineIsReadFromTheHeader() throws IOException {
        assertEquals(NativeFile.X86, NativeFile.machine(dll("a", 0x14C)));
        assertEquals(NativeFile.X64, NativeFile.machine(dll("b", 0x8664)));
        assertEquals("machine 0xaa64", NativeFile.machine(dll("c", 0xAA64)));
        File text = new File(root, "text.dll");
        Files.write(text.toPath(), "MZ not a DLL".getBytes("US-ASCII"));
        assertNull(NativeFile.machine(text));
        assertNull(NativeFile.machine(new File(root, "absent.dll")));
    }

    @Test
    public void eachJvmTakesItsOwnTreeOfTheInstallation() throws IOException {
        File x86 = dll("win32/bin", 0x14C);
        File x64 = dll("win64/bin", 0x8664);
        File java = new File(root, "java");
        for (String mine : Arrays.asList(NativeFile.X86, NativeFile.X64)) {
            NativeFile.Choice choice = NativeFile.choose(NativeFile.candidates("", java, mine), mine);
            assertEquals(mine.equals(NativeFile.X64) ? x64 : x86, choice.file);
        }
    }

    @Test
    public void aDllOfTheOtherArchitectureOnTheLibraryPathIsPassedOver() throws IOException {
        File wrong = dll("elsewhere", 0x14C);
        File right = dll("bin", 0x8664);
        List<File> places = NativeFile.candidates(wrong.getParent(), new File(root, "java"), NativeFile.X64);
        NativeFile.Choice choice = NativeFile.choose(places, NativeFile.X64);
        assertEquals(right, choice.file);
    }

    @Test
    public void onlyTheOtherArchitectureNamesBoth() throws IOException {
        File other = dll("bin", 0x14C);
        NativeFile.Choice choice = NativeFile.choose(
            NativeFile.candidates("", new File(root, "java"), NativeFile.X64), NativeFile.X64);
        assertNull(choice.file);
        assertEquals(Arrays.asList(other), choice.others);
        String text = NativeFile.otherArchitecture(choice.others, NativeFile.X64);
        assertTrue(text, text.startsWith("only the 32-bit (x86) QuorlynCap.dll is there (" + other.getPath()
            + "); this 64-bit (x64) JVM needs the 64-bit (x64) one"));
    }
}
