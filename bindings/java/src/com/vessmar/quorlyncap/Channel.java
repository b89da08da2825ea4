package com.vessmar.quorlyncap;

import com.vessmar.QuorlynCap;

import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CopyOnWriteArrayList;

/**
 * The Java side of one open handle, shared by every {@link Device} opened on the same index: the
 * native link of its callback, and the devices whose listeners it calls.
 */
final class Channel {
    private static final Map<Long, Channel> OPEN = new HashMap<>();
    private static final ThreadLocal<Channel> DELIVERING = new ThreadLocal<>();

    final long handle;
    final int width;
    final int height;
    private long link;
    private int users;
    private final List<Device> devices = new CopyOnWriteArrayList<>();

    private Channel(long handle, int width, int height) {
        this.handle = handle;
        this.width = width;
        this.height = height;
    }

    /** Handles whose first channel is being made, outside the lock (under OPEN). */
    private static final java.util.Set<Long> PREPARING = new java.util.HashSet<>();

    /**
     * The channel of a handle that has just been opened once more (the caller's open). The first
     * opener of a handle reads its size and links its callback without holding the lock of all
     * channels: those calls wait for the device's lock, which a slow capture or a blocking
     * listener holds, and no other device's open or close may wait for that. Later openers of
     * the same handle wait for the first.
     */
    static Channel join(long handle) {
        synchronized (OPEN) {
            boolean interrupted = false;
            while (PREPARING.contains(handle)) {
                try {
                    OPEN.wait();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
            if (interrupted) Thread.currentThread().interrupt();
            Channel channel = OPEN.get(handle);
            if (channel != null) {
                channel.users++;
                return channel;
            }
            PREPARING.add(handle);
        }
        Channel channel = null;
        try {
            int width = readDimension(handle, QuorlynCap.SENSOR_PARAM_IMAGE_WIDTH);
            int height = readDimension(handle, QuorlynCap.SENSOR_PARAM_IMAGE_HEIGHT);
            Channel made = new Channel(handle, width, height);
            long link = Natives.link(handle, made, width * height);
            if (link < 0) throw new QuorlynCapException("sensorCallbackLink failed", (int) link);
            made.link = link;
            made.users = 1;
            channel = made;
            return made;
        } finally {
            synchronized (OPEN) {
                PREPARING.remove(handle);
                if (channel != null) OPEN.put(handle, channel);
                OPEN.notifyAll();
            }
        }
    }

    /**
     * The width (code 1) or height (code 2) as the library reads it at the open: the first 4
     * bytes that sensorGetParameterEx leaves in a zeroed buffer of 64, whatever its result (a
     * plug-in may answer the codes only there).
     */
    private static int readDimension(long handle, int code) {
        byte[] value = new byte[64];
        int result = Natives.getParameterEx(handle, code, value, new int[] {value.length});
        if (result == QuorlynCap.SENSOR_ERR_INVALID_HANDLE) {
            throw new QuorlynCapException("sensorGetParameterEx failed", result);
        }
        return (value[0] & 0xFF) | (value[1] & 0xFF) << 8 | (value[2] & 0xFF) << 16 | (value[3] & 0xFF) << 24;
    }

    void add(Device device) {
        devices.add(device);
    }

    /** Gives back one device's share; the last one ends the link. Then closes the handle once. */
    void leave(Device device) {
        devices.remove(device);
        boolean last;
        synchronized (OPEN) {
            last = --users == 0;
            if (last) OPEN.remove(handle);
        }
        if (last) Natives.unlink(link);
        QuorlynCap.sensorClose(handle);
    }

    long link() {
        return link;
    }

    void updateListening() {
        boolean any = false;
        for (Device device : devices) any |= device.hasListeners();
        Natives.listen(link, any);
    }

    /** True on a capture thread inside a call of listeners. */
    static boolean delivering() {
        return DELIVERING.get() != null;
    }

    /** Called by the native callback on the capture thread with each new image. */
    void deliver(byte[] pixels) {
        DELIVERING.set(this);
        try {
            // The capture thread holds the device's lock, which lets the same thread in again.
            FingerprintImage image = new FingerprintImage(width, height, pixels, FingerprintImage.resolutionOf(this));
            for (Device device : devices) device.dispatch(image);
        } finally {
            DELIVERING.remove();
        }
    }
}
