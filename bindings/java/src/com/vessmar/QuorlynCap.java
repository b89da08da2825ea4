package com.vessmar;

/**
 * Java access to the QuorlynCap library: one interface to the fingerprint sensors of every
 * installed plug-in.
 *
 * <p>Every method is a thin adapter over the library function of the same name. Results of 0 and
 * above are success results (counts, byte counts, plug-in results); negative results are the
 * {@code SENSOR_ERR_*} codes below unless a method says otherwise.
 *
 * <p>A device handle is carried in a {@code long}: on 32-bit Windows the 32-bit pointer
 * sign-extended (so a handle may be negative and only its low 32 bits count), on 64-bit systems
 * the whole pointer. A value the library did not hand out gives
 * {@link #SENSOR_ERR_INVALID_HANDLE} and is never read; one it has closed gives it too, for at
 * least the next 1,000 opens of any device; {@code 0} is the null handle.
 *
 * <p>Loading: the class loads the native library when it is initialised, with
 * {@code System.loadLibrary("QuorlynCap")} (found through {@code java.library.path}), or with
 * {@code System.load(path)} when the system property {@code quorlyncap.library} holds the full
 * path of the library file. On Windows the DLL must be of the JVM's architecture: the first
 * {@code QuorlynCap.dll} of that architecture in a folder of {@code java.library.path} or in a
 * release's folders around the jar ({@code <root>\java}: the installer's {@code <root>\win64\bin}
 * or {@code win32\bin}, a zip's {@code <root>\bin}) is loaded, one of the other architecture passed
 * over. When none loads, {@link UnsatisfiedLinkError} names the file or every folder that was
 * tried and why, and on Windows both architectures when only the other one is there. The library loads its plug-ins from the folder
 * {@code QuorlynSensors} beside its own file.
 *
 * <p>Threads: every method may be called from any thread.
 */
public final class QuorlynCap {

    /** Success. */
    public static final int SENSOR_OK = 0;
    /** No plug-in initialised or serving the index; a wait ended by a stop. */
    public static final int SENSOR_ERR_FAILED = -1;
    /** A required array or handle is null or empty, or a value is out of range. */
    public static final int SENSOR_ERR_INVALID_PARAM = -2;
    /** The caller's array is too short. */
    public static final int SENSOR_ERR_BUFFER_TOO_SMALL = -3;
    /** Not a handle that the library handed out and has not closed. */
    public static final int SENSOR_ERR_INVALID_HANDLE = -110;
    /** No new image since the last one was taken or discarded. */
    public static final int SENSOR_ERR_NO_IMAGE = -111;
    /** The device's reader was unplugged: no more images come. */
    public static final int SENSOR_ERR_DEVICE_GONE = -112;
    /** Not a finger image record that the library's record reader reads. */
    public static final int SENSOR_ERR_BAD_RECORD = -113;
    /** {@link #sensorInit} on an initialised library. */
    public static final int SENSOR_ERR_ALREADY_INIT = -1001;

    /** Devices over all plug-ins, numbered 0 to 15. */
    public static final int SENSOR_MAX_DEVICES = 16;
    /** Bytes of the largest image (width x height, 8 bits a pixel): enough for any capture. */
    public static final int IMAGE_BUFFER_SIZE = 307200;

    /** Parameter code of the image width, a 32-bit little-endian integer. */
    public static final int SENSOR_PARAM_IMAGE_WIDTH = 1;
    /** Parameter code of the image height, a 32-bit little-endian integer. */
    public static final int SENSOR_PARAM_IMAGE_HEIGHT = 2;

    /** The system property that names the library file by its full path. */
    public static final String LIBRARY_PROPERTY = "quorlyncap.library";

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        boolean windows = System.getProperty("os.name", "").startsWith("Windows");
        String mine = NativeFile.jvmArchitecture();
        java.util.List<java.io.File> others = new java.util.ArrayList<>();
        try {
            if (path != null && !path.isEmpty()) {
                String machine = windows ? NativeFile.machine(new java.io.File(path)) : null;
                if (machine != null && !machine.equals(mine)) {
                    throw new UnsatisfiedLinkError("cannot load the QuorlynCap library: " + path + " (system property "
                        + LIBRARY_PROPERTY + ") is the " + NativeFile.describe(machine) + " library; this JVM is "
                        + NativeFile.describe(mine) + " and needs the " + NativeFile.describe(mine) + " one");
                }
                System.load(path);
            } else if (windows) {
                // The DLL of this JVM's architecture, passing over one of the other (which the
                // system would refuse with less to say).
                NativeFile.Choice choice = NativeFile.choose(
                    NativeFile.candidates(System.getProperty("java.library.path", ""), jarFolder(), mine), mine);
                others = choice.others;
                if (choice.file != null) {
                    System.load(choice.file.getAbsolutePath());
                } else {
                    System.loadLibrary("QuorlynCap");
                }
            } else {
                System.loadLibrary("QuorlynCap");
            }
        } catch (UnsatisfiedLinkError error) {
            if (!others.isEmpty()) {
                UnsatisfiedLinkError detailed = new UnsatisfiedLinkError("cannot load the QuorlynCap library: "
                    + NativeFile.otherArchitecture(others, mine));
                detailed.initCause(error);
                throw detailed;
            }
            if (error.getMessage() != null && error.getMessage().startsWith("cannot load the QuorlynCap library")) throw error;
            throw notLoaded(path, error);
        }
    }

    /** The folder of the jar (or class folder) this class came from, or null. */
    private static java.io.File jarFolder() {
        try {
            java.security.CodeSource source = QuorlynCap.class.getProtectionDomain().getCodeSource();
            if (source == null || source.getLocation() == null) return null;
            java.io.File file = new java.io.File(source.getLocation().toURI());
            return file.isFile() ? file.getParentFile() : file;
        } catch (java.net.URISyntaxException | RuntimeException unknown) {
            return null;
        }
    }

    private QuorlynCap() {
    }

    /** The error of a library that did not load, naming every place that was tried and why. */
    private static UnsatisfiedLinkError notLoaded(String path, UnsatisfiedLinkError error) {
        StringBuilder text = new StringBuilder("cannot load the QuorlynCap library: ");
        if (path != null && !path.isEmpty()) {
            text.append(path).append(" (system property ").append(LIBRARY_PROPERTY).append("): ")
                .append(error.getMessage());
        } else {
            String name = System.mapLibraryName("QuorlynCap");
            String searched = System.getProperty("java.library.path", "");
            text.append(name).append(" is in no folder of java.library.path");
            StringBuilder tried = new StringBuilder();
            for (String folder : searched.split(java.util.regex.Pattern.quote(java.io.File.pathSeparator))) {
                if (folder.isEmpty()) continue;
                java.io.File file = new java.io.File(folder, name);
                tried.append(tried.length() == 0 ? " (" : ", ").append(file.getPath())
                     .append(file.exists() ? ": " + error.getMessage() : ": no such file");
            }
            text.append(tried.length() == 0 ? " (which is empty)" : tried.append(")").toString());
            text.append("; give its folder with -Djava.library.path=FOLDER (<prefix>/lib, or bin on Windows) or the"
                        + " file's full path with -D").append(LIBRARY_PROPERTY).append("=FILE");
        }
        UnsatisfiedLinkError detailed = new UnsatisfiedLinkError(text.toString());
        detailed.initCause(error);
        return detailed;
    }

    /**
     * Initialises every plug-in and creates the table of open devices.
     *
     * @return 0 when initialised; {@link #SENSOR_ERR_FAILED} when no plug-in's initialisation
     *     succeeded (or none is installed); {@link #SENSOR_ERR_ALREADY_INIT} when already
     *     initialised (nothing changes)
     */
    public static native int sensorInit();

    /**
     * Releases the library: closes every open device completely, then releases every plug-in.
     *
     * @return always 0
     */
    public static native int sensorFree();

    /**
     * Opens a device by its global index and starts its capture thread. An index already open
     * gives the same handle with one more reference.
     *
     * @param index global device index, 0 to 15
     * @return the handle, or 0 when not initialised, the index is out of range or served by no
     *     plug-in, the plug-in's open failed, the device's dimensions are unusable, or memory ran
     *     out
     */
    public static native long sensorOpen(int index);

    /**
     * Gives back one open of a handle; the last one stops the capture thread (waiting up to two
     * seconds for it), closes the device and destroys the handle.
     *
     * @param handle a handle from {@link #sensorOpen}
     * @return 0 when closed; {@link #SENSOR_ERR_INVALID_PARAM} for 0;
     *     {@link #SENSOR_ERR_INVALID_HANDLE} when not a live handle
     */
    public static native int sensorClose(long handle);

    /**
     * Asks every plug-in afresh for its device count and stores the answers. Needs no
     * initialisation.
     *
     * @return the total, 0 to 16
     */
    public static native int sensorGetCount();

    /**
     * The library's version.
     *
     * @return the version text, {@link com.vessmar.quorlyncap.Version#TEXT}
     */
    public static native String sensorGetVersion();

    /**
     * Takes the latest image once: width x height bytes at the start of {@code buffer}.
     *
     * @param handle a live handle
     * @param buffer receives the image; {@link #IMAGE_BUFFER_SIZE} bytes always suffice
     * @return the number of bytes written; {@link #SENSOR_ERR_NO_IMAGE} when no image arrived
     *     since the last one was taken; {@link #SENSOR_ERR_INVALID_PARAM} for a null or empty
     *     array or a handle of 0; {@link #SENSOR_ERR_BUFFER_TOO_SMALL} when the array is shorter
     *     than the image (nothing is written and the image stays ready);
     *     {@link #SENSOR_ERR_INVALID_HANDLE}
     */
    public static native int sensorCapture(long handle, byte[] buffer);

    /**
     * Reads an integer parameter of the device from its plug-in.
     *
     * @param handle a live handle
     * @param code the plug-in's parameter code
     * @return the plug-in's result, unchanged; {@link #SENSOR_ERR_INVALID_PARAM} for a handle of
     *     0; {@link #SENSOR_ERR_INVALID_HANDLE}
     */
    public static native int sensorGetParameter(long handle, int code);

    /**
     * Sets an integer parameter of the device in its plug-in.
     *
     * @param handle a live handle
     * @param code the plug-in's parameter code
     * @param value the new value
     * @return the plug-in's result, unchanged; {@link #SENSOR_ERR_FAILED} when the plug-in cannot
     *     set parameters; {@link #SENSOR_ERR_INVALID_PARAM} for a handle of 0;
     *     {@link #SENSOR_ERR_INVALID_HANDLE}
     */
    public static native int sensorSetParameter(long handle, int code, int value);

    /**
     * Reads a parameter of the device as bytes. The whole array is offered to the plug-in.
     *
     * @param handle a live handle
     * @param code the plug-in's parameter code, e.g. {@link #SENSOR_PARAM_IMAGE_WIDTH}
     * @param buffer receives the value
     * @return when the plug-in's result is 0, the length the plug-in reported (0 and above);
     *     otherwise the plug-in's result, unchanged; {@link #SENSOR_ERR_INVALID_PARAM} for a
     *     null or empty array or a handle of 0; {@link #SENSOR_ERR_INVALID_HANDLE}
     */
    public static native int sensorGetParameterEx(long handle, int code, byte[] buffer);

    /**
     * Sets a parameter of the device to the bytes of the whole array.
     *
     * @param handle a live handle
     * @param code the plug-in's parameter code
     * @param buffer the value; all of its bytes are passed
     * @return the plug-in's result, unchanged; {@link #SENSOR_ERR_INVALID_PARAM} for a null or
     *     empty array or a handle of 0; {@link #SENSOR_ERR_INVALID_HANDLE}
     */
    public static native int sensorSetParameterEx(long handle, int code, byte[] buffer);
}
