package com.vessmar.quorlyncap;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.vessmar.QuorlynCap;

import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;

import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The package in a real JVM over a copy of the built library with the bundled plug-ins beside it
 * (system properties qcap.lib and qcap.plugins); images are compared with what the C API hands
 * out, taken by the helper named by qcap.captureRaw in a process of its own.
 */
public class DeviceTest {
    private static final int SMALL = 0;           // simulated, 256 x 360
    private static final int LARGE = 1;           // simulated, 640 x 480
    private static final int TOUCH_FRAMES = 0x101;
    private static final int PAUSE_FRAMES = 0x102;
    private static final Duration WAIT = Duration.ofSeconds(10);
    private static Path folder;

    @BeforeClass
    public static void layOutInstallation() throws IOException {
        Path library = Paths.get(required("qcap.lib"));
        folder = Files.createTempDirectory("qcap-junit-package");
        Path copy = folder.resolve(library.getFileName());
        Files.copy(library, copy, StandardCopyOption.REPLACE_EXISTING);
        Path plugins = Files.createDirectory(folder.resolve("QuorlynSensors"));
        for (String name : new String[] {"simulated.so", "stored-images.so"}) {
            Files.copy(Paths.get(required("qcap.plugins"), name), plugins.resolve(name));
        }
        System.setProperty(QuorlynCap.LIBRARY_PROPERTY, copy.toString());
    }

    @AfterClass
    public static void cleanUp() throws IOException {
        try (Stream<Path> paths = Files.walk(folder)) {
            paths.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }

    private static String required(String property) {
        String value = System.getProperty(property);
        if (value == null) throw new IllegalStateException("system property " + property + " not set");
        return value;
    }

    /** The first count images of a fresh open of device index, each touch a new finger. */
    private static byte[][] cReference(int index, int count, int bytes) throws Exception {
        Path out = folder.resolve("reference-" + index + "-" + count + ".raw");
        Process helper = new ProcessBuilder(required("qcap.captureRaw"), Integer.toString(index),
                Integer.toString(count), out.toString(), TOUCH_FRAMES + "=1", PAUSE_FRAMES + "=0")
                .inheritIO().start();
        assertTrue("the C helper ended", helper.waitFor(60, TimeUnit.SECONDS));
        assertEquals("the C helper's exit code", 0, helper.exitValue());
        byte[] all = Files.readAllBytes(out);
        assertEquals(count * bytes, all.length);
        byte[][] images = new byte[count][];
        for (int i = 0; i < count; ++i) images[i] = Arrays.copyOfRange(all, i * bytes, (i + 1) * bytes);
        return images;
    }

    private static void everyCaptureATouch(Device device) {
        device.setParameter(TOUCH_FRAMES, 1);
        device.setParameter(PAUSE_FRAMES, 0);
    }

    private static boolean captureThreadAlive() {
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
            if (thread.getName().equals("QuorlynCap capture") && thread.isAlive()) return true;
        }
        return false;
    }

    /** In a JVM of its own: loads the library through the class named first, prints the error. */
    public static final class LoadProbe {
        public static void main(String[] arguments) {
            try {
                if (arguments[0].equals("package")) {
                    new Sensors().close();
                } else {
                    QuorlynCap.sensorGetCount();
                }
                System.out.println("loaded");
            } catch (UnsatisfiedLinkError error) {
                System.out.println(error.getMessage());
            }
        }
    }

    @Test
    public void aLibraryThatDoesNotLoadNamesWhereItWasLookedFor() throws Exception {
        String javaProgram = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
        String missing = folder.resolve("missing").toString();
        String empty = Files.createDirectories(folder.resolve("empty")).toString();
        Path notLibrary = Files.write(folder.resolve("libQuorlynCap.so.txt"), "text".getBytes());
        // {property given to the child JVM, text the message must hold}
        String[][] cases = {
            {"-Djava.library.path=" + missing + File.pathSeparator + empty,
             "libQuorlynCap.so is in no folder of java.library.path (" + missing + "/libQuorlynCap.so: no such file, "
                 + empty + "/libQuorlynCap.so: no such file); give its folder with -Djava.library.path=FOLDER"},
            {"-Djava.library.path=", "libQuorlynCap.so is in no folder of java.library.path (which is empty)"},
            {"-D" + QuorlynCap.LIBRARY_PROPERTY + "=" + notLibrary,
             notLibrary + " (system property quorlyncap.library): "},
        };
        for (String kind : new String[] {"class", "package"}) {
            for (String[] c : cases) {
                Process child = new ProcessBuilder(javaProgram, "-cp", System.getProperty("java.class.path"), c[0],
                        LoadProbe.class.getName(), kind).redirectError(ProcessBuilder.Redirect.INHERIT).start();
                byte[] output = readAll(child);
                assertTrue("the probe ended", child.waitFor(60, TimeUnit.SECONDS));
                String text = new String(output, java.nio.charset.StandardCharsets.UTF_8);
                assertTrue(kind + " " + c[0] + ": " + text,
                           text.startsWith("cannot load the QuorlynCap library: ") && text.contains(c[1]));
            }
        }
    }

    private static byte[] readAll(Process process) throws IOException {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        byte[] chunk = new byte[4096];
        for (int n; (n = process.getInputStream().read(chunk)) > 0; ) out.write(chunk, 0, n);
        return out.toByteArray();
    }

    @Test
    public void listsTheDevicesAndTheirInformation() {
        try (Sensors sensors = new Sensors()) {
            List<DeviceEntry> devices = sensors.devices();
            assertEquals(3, devices.size());
            assertEquals(3, sensors.deviceCount());
            DeviceEntry large = devices.get(LARGE);
            assertEquals(LARGE, large.index());
            assertEquals(640, large.value1());
            assertEquals(480, large.value2());
            assertEquals("Simulated sensor 640x480", large.text());
            assertEquals("sim-640x480", large.key());
            assertEquals("sim-256x360", sensors.key(0));
            assertEquals(LARGE, sensors.find("sim-640x480"));
            assertEquals(-1, sensors.find("no-such-key"));
            byte[] info = sensors.info(LARGE);
            assertEquals("QSIM", new String(info, 0, 4, java.nio.charset.StandardCharsets.US_ASCII));
            assertEquals(Version.TEXT, sensors.version());
        }
    }

    @Test
    public void describesTheParametersOfEachBundledDevice() {
        try (Sensors sensors = new Sensors(); Device large = sensors.open(LARGE); Device stored = sensors.open(2)) {
            List<ParameterInfo> simulated = large.parameters();
            assertEquals(9, simulated.size());
            ParameterInfo width = simulated.get(0);
            assertEquals(1, width.code());
            assertEquals("width", width.name());
            assertTrue(width.readOnly());
            assertEquals(640, width.defaultValue());
            assertEquals("pixels", width.unit());
            ParameterInfo touch = simulated.stream().filter(p -> p.code() == TOUCH_FRAMES).findFirst().get();
            assertEquals("touch-frames", touch.name());
            assertEquals(ParameterInfo.Type.INTEGER, touch.type());
            assertFalse(touch.readOnly());
            assertEquals(1, touch.minimum());
            assertEquals(1000, touch.maximum());
            assertEquals(3, touch.defaultValue());
            ParameterInfo folder = stored.parameters().stream().filter(p -> p.name().equals("folder")).findFirst().get();
            assertEquals(0x200, folder.code());
            assertEquals(ParameterInfo.Type.TEXT, folder.type());
            assertEquals(259, folder.maximum());
            assertEquals("replay (in the plug-in folder)", folder.defaultText());
            large.close();
            try {
                large.parameters();
                fail("parameters() of a closed device");
            } catch (QuorlynCapException expected) {
                assertEquals(QuorlynCap.SENSOR_ERR_INVALID_HANDLE, expected.code());
            }
        }
    }

    @Test
    public void imagesCarryTheirResolutionIntoRecordsAndPng() throws Exception {
        try (Sensors sensors = new Sensors(); Device device = sensors.open(SMALL)) {
            FingerprintImage image = device.capture(WAIT);
            assertEquals(500, image.resolutionX());
            assertEquals(500, image.resolutionY());
            assertFalse(image.isResolutionAssumed());
            for (RecordFormat format : RecordFormat.values()) {
                byte[] record = image.toRecord(format);
                int header = format == RecordFormat.ISO_19794_4 ? 32 : 36;
                assertEquals(header + 14 + 256 * 360, record.length);
                assertEquals('F', record[0]);
                assertEquals(254, record[header + 7] & 0xFF);   // quality: not computed
                List<FingerprintImage> back = FingerprintImage.fromRecord(record);
                assertEquals(1, back.size());
                assertArrayEquals(image.pixels(), back.get(0).pixels());
                assertEquals(500, back.get(0).resolutionX());
            }
            FingerprintImage fine = new FingerprintImage(2, 1, new byte[] {1, 2}, 1000, 1000);
            byte[] views = FingerprintImage.toRecord(RecordFormat.ANSI_381, 7, fine, fine);
            List<FingerprintImage> two = FingerprintImage.fromRecord(views);
            assertEquals(2, two.size());
            assertEquals(1000, two.get(1).resolutionY());
            assertEquals(7, views[36 + 4]);   // the finger position
            byte[] png = fine.toPng();
            int at = 8;
            while (!new String(png, at + 4, 4, "US-ASCII").equals("pHYs")) {
                at += 12 + ByteBuffer.wrap(png, at, 4).getInt();
            }
            assertEquals(39370, ByteBuffer.wrap(png, at + 8, 4).getInt());   // 1000 ppi per metre
            byte[] broken = image.toRecord(RecordFormat.ISO_19794_4);
            broken[28] = 16;   // pixel depth
            try {
                FingerprintImage.fromRecord(broken);
                fail("a 16-bit record was read");
            } catch (IllegalArgumentException expected) {
                assertTrue(expected.getMessage(), expected.getMessage().contains("pixel depth of 16"));
            }
        }
    }

    @Test
    public void capturesTheImagesOfTheCApi() throws Exception {
        byte[][] expected = cReference(LARGE, 3, 640 * 480);
        try (Sensors sensors = new Sensors(); Device device = sensors.open(LARGE)) {
            assertEquals(640, device.width());
            assertEquals(480, device.height());
            everyCaptureATouch(device);
            ByteBuffer target = device.newImageBuffer();
            for (int i = 0; i < expected.length; ++i) {
                // The second straight into a direct buffer of the caller's.
                FingerprintImage image = i == 1 ? device.capture(WAIT, target) : device.capture(WAIT);
                assertEquals(640, image.width());
                assertEquals(480, image.height());
                assertArrayEquals(expected[i], image.pixels());
                if (i == 1) {
                    byte[] direct = new byte[640 * 480];
                    target.get(direct);
                    assertArrayEquals(expected[i], direct);
                    assertEquals(expected[i][640 * 7 + 5] & 0xFF, image.pixel(5, 7));
                }
            }
            try {
                device.poll(ByteBuffer.allocate(640 * 480));
                fail("a heap buffer was taken");
            } catch (IllegalArgumentException expectedFault) {
                // the library writes only into direct buffers
            }
            assertEquals("no image is handed out twice", null, device.poll());
            FingerprintImage last = new FingerprintImage(640, 480, expected[2]);
            BufferedImage gray = last.toBufferedImage();
            assertEquals(BufferedImage.TYPE_BYTE_GRAY, gray.getType());
            assertEquals(last.pixel(321, 123), gray.getRaster().getSample(321, 123, 0));
        }
    }

    @Test
    public void listenersRunOnTheCaptureThreadWhichLeavesTheJvmAtTheClose() throws Exception {
        byte[][] expected = cReference(SMALL, 3, 256 * 360);
        List<byte[]> seen = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        CountDownLatch three = new CountDownLatch(3);
        List<Throwable> reported = new ArrayList<>();
        Thread.UncaughtExceptionHandler previous = Thread.getDefaultUncaughtExceptionHandler();
        Thread.setDefaultUncaughtExceptionHandler((thread, fault) -> {
            synchronized (reported) {
                reported.add(fault);
            }
        });
        try (Sensors sensors = new Sensors(); Device device = sensors.open(SMALL)) {
            everyCaptureATouch(device);
            device.addImageListener(image -> {
                synchronized (seen) {
                    seen.add(image.pixels());
                    threads.add(Thread.currentThread());
                }
                three.countDown();
                throw new IllegalStateException("a listener's fault");
            });
            assertTrue("three images within 10 s", three.await(10, TimeUnit.SECONDS));
            assertNotNull("the image stays ready for capture", device.capture(WAIT));
        } finally {
            Thread.setDefaultUncaughtExceptionHandler(previous);
        }
        synchronized (seen) {
            for (int i = 0; i < 3; ++i) assertArrayEquals(expected[i], seen.get(i));
            for (Thread thread : threads) {
                assertNotEquals(Thread.currentThread(), thread);
                assertEquals("QuorlynCap capture", thread.getName());
                assertTrue(thread.isDaemon());
            }
        }
        synchronized (reported) {
            assertTrue(reported.size() >= 3);
            assertEquals("a listener's fault", reported.get(0).getMessage());
        }
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (captureThreadAlive() && System.nanoTime() < deadline) Thread.sleep(10);
        assertFalse("the capture thread detached at its end", captureThreadAlive());
    }

    @Test
    public void aListenerMayCaptureAndClose() throws Exception {
        CountDownLatch done = new CountDownLatch(1);
        AtomicReference<FingerprintImage> taken = new AtomicReference<>();
        try (Sensors sensors = new Sensors()) {
            Device device = sensors.open(SMALL);
            device.addImageListener(image -> {
                try {
                    taken.set(device.capture(WAIT));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                device.close();
                done.countDown();
            });
            assertTrue(done.await(10, TimeUnit.SECONDS));
            assertTrue(device.isClosed());
            assertNotNull(taken.get());
        }
    }

    @Test
    public void tryWithResourcesClosesDeviceAndLibrary() {
        long handle;
        Device kept;
        try (Sensors sensors = new Sensors()) {
            try (Device device = sensors.open(SMALL)) {
                handle = QuorlynCap.sensorOpen(SMALL);   // the same handle, one more reference
                assertEquals(0, QuorlynCap.sensorClose(handle));
            }
            assertEquals(QuorlynCap.SENSOR_ERR_INVALID_HANDLE, QuorlynCap.sensorClose(handle));
            kept = sensors.open(SMALL);
        }
        assertTrue("the Sensors' close closed its device", kept.isClosed());
        try {
            kept.getParameter(1);
            fail("a closed device answered");
        } catch (QuorlynCapException closed) {
            assertEquals(QuorlynCap.SENSOR_ERR_INVALID_HANDLE, closed.code());
        }
        assertEquals("the library is released: nothing opens", 0L, QuorlynCap.sensorOpen(SMALL));
    }

    private interface Call {
        void run(Sensors sensors, Device device) throws Exception;
    }

    @Test
    public void failuresAreExceptionsWithTheCode() throws Exception {
        // The codes are named by the library; a refused set says what the description allows.
        Object[][] cases = {
            {"open of a missing device", QuorlynCap.SENSOR_ERR_FAILED, (Call) (s, d) -> s.open(15), ""},
            {"unknown parameter", QuorlynCap.SENSOR_ERR_INVALID_PARAM, (Call) (s, d) -> d.getParameter(0x999),
                "sensorGetParameter failed: SENSOR_ERR_INVALID_PARAM (-2)"},
            {"value out of range", QuorlynCap.SENSOR_ERR_INVALID_PARAM, (Call) (s, d) -> d.setParameter(TOUCH_FRAMES, 0),
                "sensorSetParameter failed: SENSOR_ERR_INVALID_PARAM (-2): touch-frames must be 1 to 1000"},
            {"bytes out of range", QuorlynCap.SENSOR_ERR_INVALID_PARAM, (Call) (s, d) -> d.setParameterBytes(TOUCH_FRAMES, new byte[4]),
                "sensorSetParameterEx failed: SENSOR_ERR_INVALID_PARAM (-2): touch-frames must be 1 to 1000"},
            {"read-only", QuorlynCap.SENSOR_ERR_INVALID_PARAM, (Call) (s, d) -> d.setParameter(1, 5),
                "sensorSetParameter failed: SENSOR_ERR_INVALID_PARAM (-2): width is read-only"},
            {"no image in time", QuorlynCap.SENSOR_ERR_NO_IMAGE, (Call) (s, d) -> d.capture(Duration.ofMillis(50)), ""},
        };
        try (Sensors sensors = new Sensors(); Device device = sensors.open(SMALL)) {
            for (Object[] c : cases) {
                try {
                    ((Call) c[2]).run(sensors, device);
                    fail(c[0] + ": no exception");
                } catch (QuorlynCapException e) {
                    assertEquals(c[0] + ": " + e.getMessage(), ((Integer) c[1]).intValue(), e.code());
                    if (!((String) c[3]).isEmpty()) assertEquals((String) c[0], c[3], e.getMessage());
                }
            }
        }
        assertEquals("SENSOR_ERR_DEVICE_GONE", QuorlynCapException.name(QuorlynCap.SENSOR_ERR_DEVICE_GONE));
        assertEquals("-7", QuorlynCapException.name(-7));
    }

    @Test
    public void anInterruptEndsAWaitingCapture() throws Exception {
        try (Sensors sensors = new Sensors(); Device device = sensors.open(SMALL)) {
            device.suspend();   // no image will come
            AtomicReference<Throwable> outcome = new AtomicReference<>();
            Thread waiter = new Thread(() -> {
                try {
                    device.capture(Duration.ofMinutes(5));
                } catch (Throwable t) {
                    outcome.set(t);
                }
            });
            waiter.start();
            waiter.interrupt();
            waiter.join(5000);
            assertFalse("the capture ended", waiter.isAlive());
            assertTrue(String.valueOf(outcome.get()), outcome.get() instanceof InterruptedException);
        }
    }

    @Test
    public void aCloseEndsACaptureWaitingOnAnotherThread() throws Exception {
        try (Sensors sensors = new Sensors()) {
            Device device = sensors.open(SMALL);
            device.suspend();
            AtomicReference<Throwable> outcome = new AtomicReference<>();
            CountDownLatch started = new CountDownLatch(1);
            Thread waiter = new Thread(() -> {
                started.countDown();
                try {
                    device.capture(Duration.ofMinutes(5));
                } catch (Throwable t) {
                    outcome.set(t);
                }
            });
            waiter.start();
            started.await();
            device.close();
            waiter.join(5000);
            assertFalse("the capture ended", waiter.isAlive());
            assertTrue(String.valueOf(outcome.get()), outcome.get() instanceof QuorlynCapException);
            assertEquals(QuorlynCap.SENSOR_ERR_INVALID_HANDLE, ((QuorlynCapException) outcome.get()).code());
        }
    }
}
