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
            list.add(new DeviceEntry(entries.getInt(at), entries.getInt(at + 4), entries.getInt(at + 8),
                    new String(raw, at + 12, end - at - 12, StandardCharsets.UTF_8)));
        }
        return Collections.unmodifiableList(list);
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
