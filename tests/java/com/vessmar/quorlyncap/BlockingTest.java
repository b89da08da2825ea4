package com.vessmar.quorlyncap;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.vessmar.QuorlynCap;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.time.Duration;
import java.util.Comparator;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;

import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The package over a copy of the built library with the fixture plug-in alone beside it (system
 * properties qcap.lib and qcap.fixture), scripted by the environment (QCAP_FIXTURE_VALUES, set by the
 * test's registration): 24 x 12 images, given through sensorGetParameterEx only as the library
 * reads them (its sensorGetParameter answers code + 1000), and a capture of 8 s a call, during
 * which the capture thread holds the device's lock.
 */
public class BlockingTest {
    private static Path folder;

    @BeforeClass
    public static void layOutInstallation() throws IOException {
        Path library = Paths.get(System.getProperty("qcap.lib"));
        folder = Files.createTempDirectory("qcap-junit-blocking");
        Path copy = folder.resolve(library.getFileName());
        Files.copy(library, copy, StandardCopyOption.REPLACE_EXISTING);
        Path plugins = Files.createDirectory(folder.resolve("QuorlynSensors"));
        Files.copy(Paths.get(System.getProperty("qcap.fixture")), plugins.resolve("fixture.so"));
        System.setProperty(QuorlynCap.LIBRARY_PROPERTY, copy.toString());
    }

    @AfterClass
    public static void cleanUp() throws IOException {
        try (Stream<Path> paths = Files.walk(folder)) {
            paths.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }

    private static long millisSince(long start) {
        return (System.nanoTime() - start) / 1_000_000;
    }

    @Test
    public void waitsKeepTheirWordWhileThePlugInsCaptureBlocks() throws Exception {
        try (Sensors sensors = new Sensors(); Device device = sensors.open(0)) {
            assertEquals(24, device.width());
            assertEquals(12, device.height());
            Thread.sleep(500);   // the capture thread is inside its first plug-in capture by now
            for (long millis : new long[] {0, 50, 300}) {
                long start = System.nanoTime();
                try {
                    device.capture(Duration.ofMillis(millis));
                    fail("an image within " + millis + " ms");
                } catch (QuorlynCapException expected) {
                    assertEquals(QuorlynCap.SENSOR_ERR_NO_IMAGE, expected.code());
                }
                long late = millisSince(start) - millis;
                assertTrue("a capture of " + millis + " ms ended " + late + " ms late", late < 150);
            }
            AtomicReference<Throwable> ended = new AtomicReference<>();
            Thread waiter = new Thread(() -> {
                try {
                    device.capture(Duration.ofSeconds(60));
                } catch (Throwable e) {
                    ended.set(e);
                }
            });
            waiter.start();
            Thread.sleep(200);
            long start = System.nanoTime();
            waiter.interrupt();
            waiter.join(5000);
            assertTrue("the interrupt ended the capture after " + millisSince(start) + " ms", millisSince(start) < 300);
            assertTrue(String.valueOf(ended.get()), ended.get() instanceof InterruptedException);
        }
    }
}
