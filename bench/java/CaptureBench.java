// The Java caller's cost of an image of 640 x 480: sensorCapture into a byte[] of 307,200 bytes,
// and Device.capture of the package com.vessmar.quorlyncap into a reused direct buffer, each
// polled 1 ms apart: only the calls that return an image are timed. Prints the lines "java_capture_ns_median <ns> samples <n> ..."
// and "java_device_capture_ns_median <ns> ...". Argument "smoke": two samples.
import com.vessmar.QuorlynCap;
import com.vessmar.quorlyncap.Device;
import com.vessmar.quorlyncap.FingerprintImage;
import com.vessmar.quorlyncap.QuorlynCapException;
import com.vessmar.quorlyncap.Sensors;

import java.nio.ByteBuffer;
import java.time.Duration;

import java.util.Arrays;
import java.util.concurrent.locks.LockSupport;

public final class CaptureBench {
    private static final int IMAGE = 640 * 480;

    private static int dimension(long handle, int code) {
        byte[] value = new byte[64];
        if (QuorlynCap.sensorGetParameterEx(handle, code, value) < 4) return -1;
        return (value[0] & 0xFF) | (value[1] & 0xFF) << 8 | (value[2] & 0xFF) << 16 | (value[3] & 0xFF) << 24;
    }

    public static void main(String[] args) {
        boolean smoke = args.length > 0 && args[0].equals("smoke");
        int warmUp = 2;   // the first image is the finger's rendering
        int samples = smoke ? 2 : 20;
        if (QuorlynCap.sensorInit() != 0) throw new IllegalStateException("sensorInit failed");
        int count = QuorlynCap.sensorGetCount();
        long handle = 0;
        for (int i = 0; i < count && handle == 0; ++i) {
            long h = QuorlynCap.sensorOpen(i);
            if (h == 0) continue;
            if (dimension(h, QuorlynCap.SENSOR_PARAM_IMAGE_WIDTH) == 640
                    && dimension(h, QuorlynCap.SENSOR_PARAM_IMAGE_HEIGHT) == 480) {
                handle = h;
            } else {
                QuorlynCap.sensorClose(h);
            }
        }
        if (handle == 0) throw new IllegalStateException("no 640x480 device");
        // The simulated device: a finger at every capture.
        QuorlynCap.sensorSetParameter(handle, 0x101, 1000);
        QuorlynCap.sensorSetParameter(handle, 0x102, 0);
        byte[] buffer = new byte[QuorlynCap.IMAGE_BUFFER_SIZE];
        long[] times = new long[samples];
        long deadline = System.nanoTime() + 5_000_000_000L;
        for (int taken = -warmUp; taken < samples; ) {
            long t0 = System.nanoTime();
            int result = QuorlynCap.sensorCapture(handle, buffer);
            long t1 = System.nanoTime();
            if (result == IMAGE) {
                if (taken >= 0) times[taken] = t1 - t0;
                ++taken;
                deadline = t1 + 5_000_000_000L;
                continue;
            }
            if (result != QuorlynCap.SENSOR_ERR_NO_IMAGE || t1 > deadline)
                throw new IllegalStateException("sensorCapture gave " + result);
            // Polls 1 ms apart rarely fall into the plug-in's capture (under the device's lock).
            LockSupport.parkNanos(1_000_000);
        }
        QuorlynCap.sensorClose(handle);
        QuorlynCap.sensorFree();
        report("java_capture_ns_median", times);
        report("java_device_capture_ns_median", deviceCaptures(smoke ? warmUp : 20, samples));
    }

    private static void report(String name, long[] times) {
        Arrays.sort(times);
        System.out.println(name + " " + times[times.length / 2] + " samples " + times.length
                + " min " + times[0] + " max " + times[times.length - 1]);
    }

    // Device.capture with no wait: the image is ready (timed), or it is not (a poll, not timed).
    private static FingerprintImage capture(Device device, ByteBuffer target) {
        try {
            return device.capture(Duration.ZERO, target);
        } catch (QuorlynCapException e) {
            if (e.code() != QuorlynCap.SENSOR_ERR_NO_IMAGE) throw e;
            return null;
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    private static long[] deviceCaptures(int warmUp, int samples) {
        long[] times = new long[samples];
        try (Sensors sensors = new Sensors()) {
            Device device = null;
            for (int i = 0; i < sensors.deviceCount() && device == null; ++i) {
                Device d = sensors.open(i);
                if (d.width() == 640 && d.height() == 480) device = d; else d.close();
            }
            if (device == null) throw new IllegalStateException("no 640x480 device");
            device.setParameter(0x101, 1000);
            device.setParameter(0x102, 0);
            ByteBuffer target = device.newImageBuffer();
            long deadline = System.nanoTime() + 5_000_000_000L;
            for (int taken = -warmUp; taken < samples; ) {
                long t0 = System.nanoTime();
                FingerprintImage image = capture(device, target);
                long t1 = System.nanoTime();
                if (image != null) {
                    if (taken >= 0) times[taken] = t1 - t0;
                    ++taken;
                    deadline = t1 + 5_000_000_000L;
                    continue;
                }
                if (t1 > deadline) throw new IllegalStateException("Device.capture gave no image within 5 s");
                LockSupport.parkNanos(1_000_000);
            }
        }
        return times;
    }
}
