package com.vessmar.quorlyncap;

import com.vessmar.QuorlynCap;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * One reference to the initialised library: the constructor initialises it, {@link #close} gives
 * the reference back. The count is shared with every other user in the process (several
 * {@code Sensors} may be open at once), so the library is released only with the last one.
 */
public final class Sensors implements AutoCloseable {
    private static final int ENTRY_BYTES = 76;

    private final Set<Device> devices = new LinkedHashSet<>();
    private boolean closed;

    /**
     * Initialises the library (or takes one more reference to it).
     *
     * @throws QuorlynCapException with {@link QuorlynCap#SENSOR_ERR_FAILED} when no plug-in could
     *     be initialised (none in the folder {@code QuorlynSensors} beside the library)
     */
    public Sensors() {
        QuorlynCapException.check("sensorInitEx", Natives.initEx());
    }

    private synchronized void check() {
        if (closed) throw new IllegalStateException("the Sensors are closed");
    }

    /**
     * The number of devices, counted afresh.
     *
     * @return 0 to 16
     */
    public int deviceCount() {
        check();
        return QuorlynCap.sensorGetCount();
    }

    /**
     * The devices of all plug-ins, counted afresh.
     *
     * @return the list, in index order
     */
    public List<DeviceEntry> devices() {
        check();
        byte[] raw = Natives.devList();
        if (raw == null) throw new QuorlynCapException("sensorGetDevList failed", QuorlynCap.SENSOR_ERR_FAILED);
        ByteBuffer entries = ByteBuffer.wrap(raw).order(ByteOrder.LITTLE_ENDIAN);
        List<DeviceEntry> list = new ArrayList<>();
        for (int at = 0; at + ENTRY_BYTES <= raw.length; at += ENTRY_BYTES) {
            int end = at + 12;
            while (end < at + ENTRY_BYTES && raw[end] != 0) ++end;
            final int index = entries.getInt(at);
            list.add(new DeviceEntry(index, entries.getInt(at + 4), entries.getInt(at + 8),
                    new String(raw, at + 12, end - at - 12, StandardCharsets.UTF_8), keyOf(index)));
        }
        return Collections.unmodifiableList(list);
    }

    private static String keyOf(int index) {
        String key = Natives.deviceKey(index);
        return key == null ? "" : key;
    }

    /**
     * The key of a device in the last count: the same text for the same reader after a replug.
     *
     * @param index the device's global index
     * @return the key; "" when it has none
     */
    public String key(int index) {
        check();
        return keyOf(index);
    }

    /**
     * The index of the device with this key, counted afresh. An index may name another reader
     * after a count: keep the key and find its index again.
     *
     * @param key a key that {@link #key} or {@link DeviceEntry#key} gave
     * @return the index, or -1 when no device has the key
     */
    public int find(String key) {
        check();
        QuorlynCap.sensorGetCount();
        int index = Natives.findDevice(key.getBytes(StandardCharsets.UTF_8));
        return index >= 0 ? index : -1;
    }

    private static final List<Runnable> listListeners = new java.util.concurrent.CopyOnWriteArrayList<>();
    private static Thread listWatcher;

    /**
     * Runs listener, on a daemon thread of this package, each time a plug-in reports readers
     * plugged in or out; it should read {@link #devices} again. An open {@link Device} keeps
     * meaning its reader; when that reader is unplugged its captures fail.
     *
     * @param listener what to run
     */
    public static void onDevicesChanged(Runnable listener) {
        listListeners.add(listener);
        synchronized (Sensors.class) {
            if (listWatcher != null) return;
            // The changes so far, taken here: a change after this returns runs the listener even
            // when the thread has not started yet.
            final long start = Natives.awaitListChange(-1, 0);
            listWatcher = new Thread(() -> {
                long seen = start;
                for (;;) {
                    long now = Natives.awaitListChange(seen, 1000);
                    if (now == seen) continue;
                    seen = now;
                    for (Runnable each : listListeners) {
                        try {
                            each.run();
                        } catch (RuntimeException fault) {
                            fault.printStackTrace();
                        }
                    }
                }
            }, "quorlyncap-devices");
            listWatcher.setDaemon(true);
            listWatcher.start();
        }
    }

    /**
     * Stops the runs of a listener given to {@link #onDevicesChanged}.
     *
     * @param listener the listener
     */
    public static void removeDevicesListener(Runnable listener) {
        listListeners.remove(listener);
    }

    /**
     * The information record that the device's plug-in writes; its layout is the plug-in's.
     *
     * @param index the device's global index
     * @return 4096 bytes: the record, then zeros
     * @throws QuorlynCapException with the plug-in's result when it is negative
     */
    public byte[] info(int index) {
        check();
        byte[] record = new byte[4096];
        QuorlynCapException.check("sensorGetDevInfo", Natives.devInfo(index, record));
        return record;
    }

    /**
     * The library's version.
     *
     * @return {@link Version#TEXT}
     */
    public String version() {
        return QuorlynCap.sensorGetVersion();
    }

    /**
     * Opens a device and starts its capture. An index that is open already shares its capture;
     * each {@link Device} is closed on its own.
     *
     * @param index the global index, 0 to 15
     * @return the open device
     * @throws QuorlynCapException with {@link QuorlynCap#SENSOR_ERR_FAILED} when the device does not
     *     exist or cannot be opened
     */
    public Device open(int index) {
        check();
        long handle = QuorlynCap.sensorOpen(index);
        if (handle == 0) throw new QuorlynCapException("sensorOpen(" + index + ") failed", QuorlynCap.SENSOR_ERR_FAILED);
        Channel channel;
        try {
            channel = Channel.join(handle);
        } catch (RuntimeException fault) {
            QuorlynCap.sensorClose(handle);
            throw fault;
        }
        Device device = new Device(this, index, channel);
        synchronized (this) {
            devices.add(device);
        }
        return device;
    }

    synchronized void forget(Device device) {
        devices.remove(device);
    }

    /** Closes the devices opened here that are still open, and gives back the reference. */
    @Override
    public void close() {
        List<Device> open;
        synchronized (this) {
            if (closed) return;
            closed = true;
            open = new ArrayList<>(devices);
        }
        for (Device device : open) device.close();
        Natives.freeEx();
    }
}
