package com.vessmar;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.Arrays;
import java.util.Comparator;
import java.util.stream.Stream;

import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The class in a real JVM over the built library, which loads the fixture plug-in (its default
 * answers: one device of 16 x 8, parameters code + 1000, byte values A0 A1 A2 A3) from the folder
 * QuorlynSensors beside a copy of itself. The test lays that folder out from the paths given as
 * the system properties qcap.lib and qcap.fixture.
 */
public class QuorlynCapTest {
    private static final int IMAGE_SIZE = 16 * 8;
    private static Path folder;

    @BeforeClass
    public static void layOutInstallation() throws IOException {
        Path library = Paths.get(required("qcap.lib"));
        Path fixture = Paths.get(required("qcap.fixture"));
        folder = Files.createTempDirectory("qcap-junit");
        Path copy = folder.resolve(library.getFileName());
        Files.copy(library, copy, StandardCopyOption.REPLACE_EXISTING);
        Path plugins = Files.createDirectory(folder.resolve("QuorlynSensors"));
        Files.copy(fixture, plugins.resolve("alpha.so"));
        // Before the class is first touched: its static initialiser loads this file.
        System.setProperty(QuorlynCap.LIBRARY_PROPERTY, copy.toString());
    }

    @AfterClass
    public static void cleanUp() throws IOException {
        QuorlynCap.sensorFree();
        if (folder == null) return;
        try (Stream<Path> paths = Files.walk(folder)) {
            paths.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }

    private static String required(String property) {
        String value = System.getProperty(property);
        if (value == null) throw new IllegalStateException("system property " + property + " not set");
        return value;
    }

    /** Every test starts released: the library's state is the process's. */
    @Before
    public void release() {
        assertEquals(0, QuorlynCap.sensorFree());
    }

    private static long openFirst() {
        assertEquals(0, QuorlynCap.sensorInit());
        long handle = QuorlynCap.sensorOpen(0);
        assertNotEquals("sensorOpen(0)", 0L, handle);
        return handle;
    }

    /** Polls until an image is taken; the capture thread delivers one every 200 ms or so. */
    private static int captureWithin(long handle, byte[] buffer, long millis) throws InterruptedException {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        int result;
        do {
            result = QuorlynCap.sensorCapture(handle, buffer);
            if (result != QuorlynCap.SENSOR_ERR_NO_IMAGE) return result;
            Thread.sleep(20);
        } while (System.nanoTime() < deadline);
        return result;
    }

    @Test
    public void initTwiceThenFree() {
        assertEquals(0, QuorlynCap.sensorInit());
        assertEquals(QuorlynCap.SENSOR_ERR_ALREADY_INIT, QuorlynCap.sensorInit());
        assertEquals(0, QuorlynCap.sensorFree());
        assertEquals("a first init again after the release", 0, QuorlynCap.sensorInit());
    }

    @Test
    public void countAndVersionNeedNoInit() {
        assertEquals("the fixture beside the library copy serves one device", 1, QuorlynCap.sensorGetCount());
        assertEquals(com.vessmar.quorlyncap.Version.TEXT, QuorlynCap.sensorGetVersion());
    }

    @Test
    public void openAndCloseRoundTrip() {
        assertEquals("not initialised", 0L, QuorlynCap.sensorOpen(0));
        long handle = openFirst();
        assertEquals("the same index again: the same handle", handle, QuorlynCap.sensorOpen(0));
        assertEquals(1000 + 3, QuorlynCap.sensorGetParameter(handle, 3));
        assertEquals(0, QuorlynCap.sensorClose(handle));
        assertEquals("one reference remains", 1000 + 3, QuorlynCap.sensorGetParameter(handle, 3));
        assertEquals(0, QuorlynCap.sensorClose(handle));
        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorClose(handle));
        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_PARAM, QuorlynCap.sensorClose(0L));
        assertEquals("no second device", 0L, QuorlynCap.sensorOpen(1));
        assertEquals("outside 0..15", 0L, QuorlynCap.sensorOpen(-1));
    }

    @Test
    public void captureIntoAnArray() throws InterruptedException {
        long handle = openFirst();
        byte[] image = new byte[QuorlynCap.IMAGE_BUFFER_SIZE];
        Arrays.fill(image, (byte) 0x5A);
        assertEquals(IMAGE_SIZE, captureWithin(handle, image, 5000));
        // Fixture image n: n as a little-endian int in its first 4 bytes, n & 0xFF in the others.
        int number = (image[0] & 0xFF) | (image[1] & 0xFF) << 8 | (image[2] & 0xFF) << 16 | (image[3] & 0xFF) << 24;
        assertTrue("image number " + number, number > 0);
        for (int i = 4; i < IMAGE_SIZE; i++) assertEquals("byte " + i, (byte) number, image[i]);
        assertEquals("nothing past the image", (byte) 0x5A, image[IMAGE_SIZE]);

        byte[] tooShort = new byte[IMAGE_SIZE - 1];
        assertEquals(QuorlynCap.SENSOR_ERR_BUFFER_TOO_SMALL, captureWithin(handle, tooShort, 5000));
        assertArrayEquals(new byte[IMAGE_SIZE - 1], tooShort);
        assertEquals("the refused image stays ready", IMAGE_SIZE, QuorlynCap.sensorCapture(handle, image));

        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_PARAM, QuorlynCap.sensorCapture(handle, null));
        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_PARAM, QuorlynCap.sensorCapture(handle, new byte[0]));
        assertEquals(0, QuorlynCap.sensorClose(handle));
    }

    @Test
    public void parameters() {
        long handle = openFirst();
        assertEquals(1000 + 42, QuorlynCap.sensorGetParameter(handle, 42));
        assertEquals(0, QuorlynCap.sensorSetParameter(handle, 42, 7));

        byte[] value = new byte[8];
        assertEquals("the length the plug-in reported", 4, QuorlynCap.sensorGetParameterEx(handle, 9, value));
        assertArrayEquals(new byte[] {(byte) 0xA0, (byte) 0xA1, (byte) 0xA2, (byte) 0xA3, 0, 0, 0, 0}, value);
        byte[] width = new byte[4];
        assertEquals(4, QuorlynCap.sensorGetParameterEx(handle, QuorlynCap.SENSOR_PARAM_IMAGE_WIDTH, width));
        assertArrayEquals(new byte[] {16, 0, 0, 0}, width);

        assertEquals(0, QuorlynCap.sensorSetParameterEx(handle, 9, new byte[] {1, 2, 3}));
        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_PARAM, QuorlynCap.sensorGetParameterEx(handle, 9, null));
        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_PARAM, QuorlynCap.sensorSetParameterEx(handle, 9, new byte[0]));
        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_PARAM, QuorlynCap.sensorGetParameter(0L, 42));
        assertEquals(0, QuorlynCap.sensorClose(handle));
    }

    @Test
    public void madeUpHandlesAreRefusedUnread() {
        long handle = openFirst();
        long[] madeUp = {handle ^ 0x40L, handle + 8, 0x1234L, -1L, Long.MIN_VALUE};
        for (long value : madeUp) {
            String what = "handle 0x" + Long.toHexString(value);
            assertEquals(what, QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorGetParameter(value, 1));
            assertEquals(what, QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorSetParameter(value, 1, 1));
            assertEquals(what, QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorCapture(value, new byte[IMAGE_SIZE]));
            assertEquals(what, QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorGetParameterEx(value, 9, new byte[4]));
            assertEquals(what, QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorSetParameterEx(value, 9, new byte[4]));
            assertEquals(what, QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorClose(value));
        }
        assertEquals("the real handle is untouched", 1000 + 1, QuorlynCap.sensorGetParameter(handle, 1));
    }

    @Test
    public void freeClosesOpenDevices() {
        long handle = openFirst();
        assertEquals(0, QuorlynCap.sensorFree());
        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorGetParameter(handle, 1));
        assertEquals(QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorClose(handle));
        assertEquals("not initialised any more", 0L, QuorlynCap.sensorOpen(0));
    }
}
