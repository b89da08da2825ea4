package com.vessmar.quorlyncap;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.vessmar.QuorlynCap;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import java.util.stream.Stream;

import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The list-changed listener, keys and find over the simulated plug-in, whose devices are the
 * lines of the file that the environment's QUORLYNCAP_SIMULATED names (set by the test's
 * runner); the test writes that file to plug readers in and pull them out.
 */
public class HotplugTest {
    private static final long WAIT_SECONDS = 30;   // a bound on each wait, not a measurement
    private static Path folder;
    private static Path devices;

    @BeforeClass
    public static void layOutInstallation() throws IOException {
        devices = Paths.get(System.getenv("QUORLYNCAP_SIMULATED"));
        plug("256x360 sim-a");
        Path library = Paths.get(System.getProperty("qcap.lib"));
        folder = Files.createTempDirectory("qcap-junit-hotplug");
        Path copy = folder.resolve(library.getFileName());
        Files.copy(library, copy, StandardCopyOption.REPLACE_EXISTING);
        Path plugins = Files.createDirectory(folder.resolve("QuorlynSensors"));
        Files.copy(Paths.get(System.getProperty("qcap.plugins"), "simulated.so"), plugins.resolve("simulated.so"));
        System.setProperty(QuorlynCap.LIBRARY_PROPERTY, copy.toString());
    }

    @AfterClass
    public static void cleanUp() throws IOException {
        try (Stream<Path> paths = Files.walk(folder)) {
            paths.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
        Files.deleteIfExists(devices);
    }

    /** The devices file, replaced whole: the plug-in never reads half of it. */
    private static void plug(String... lines) throws IOException {
        Path next = devices.resolveSibling(devices.getFileName() + ".next");
        StringBuilder text = new StringBuilder();
        for (String line : lines) text.append(line).append('\n');
        Files.write(next, text.toString().getBytes(StandardCharsets.UTF_8));
        Files.move(next, devices, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }

    private static List<String> keys(Sensors sensors) {
        List<String> keys = new ArrayList<>();
        for (DeviceEntry entry : sensors.devices()) keys.add(entry.key());
        return keys;
    }

    /** Waits for the listener's runs until the list is as expected; false when none came in time. */
    private static boolean changedTo(Semaphore runs, Supplier<List<String>> list, List<String> expected)
            throws InterruptedException {
        final long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        for (;;) {
            long left = end - System.nanoTime();
            if (left <= 0 || !runs.tryAcquire(left, TimeUnit.NANOSECONDS)) return false;
            if (list.get().equals(expected)) return true;   // several changes may come as one run, or one as several
        }
    }

    @Test
    public void theListenerRunsAtPlugAndUnplugAndTheKeysFindTheirReaders() throws Exception {
        Semaphore runs = new Semaphore(0);
        Runnable listener = runs::release;
        try (Sensors sensors = new Sensors()) {
            assertEquals(Arrays.asList("sim-a"), keys(sensors));
            Sensors.onDevicesChanged(listener);
            plug("256x360 sim-a", "640x480 sim-b");
            assertTrue("plugged in: the listener ran", changedTo(runs, () -> keys(sensors), Arrays.asList("sim-a", "sim-b")));
            assertEquals(1, sensors.find("sim-b"));
            plug("640x480 sim-b");
            assertTrue("pulled out: the listener ran", changedTo(runs, () -> keys(sensors), Arrays.asList("sim-b")));
            assertEquals(-1, sensors.find("sim-a"));
            assertEquals(0, sensors.find("sim-b"));   // the other reader's new index
            plug("640x480 sim-b", "256x360 sim-a");   // back, after the reader that stayed
            assertTrue("plugged in again: the listener ran", changedTo(runs, () -> keys(sensors), Arrays.asList("sim-b", "sim-a")));
            assertEquals(1, sensors.find("sim-a"));
        } finally {
            Sensors.removeDevicesListener(listener);
        }
    }
}
