package com.vessmar.quorlyncap;

import com.vessmar.QuorlynCap;

import java.nio.ByteBuffer;

/** The native methods that the package needs beyond those of {@link QuorlynCap}. */
final class Natives {
    static {
        // The class QuorlynCap loads the library (into this class loader, for these natives too) and
        // says where it looked when it cannot.
        try {
            Class.forName(QuorlynCap.class.getName(), true, Natives.class.getClassLoader());
        } catch (ClassNotFoundException error) {
            throw new NoClassDefFoundError(error.getMessage());
        }
    }

    private Natives() {
    }

    static native int initEx();

    static native int freeEx();

    /** The device list as 76-byte little-endian entries, or null when the list call failed. */
    static native byte[] devList();

    static native int devInfo(int index, byte[] record);

    static native int getParameterEx(long handle, int code, byte[] value, int[] length);

    static native int setParameterEx(long handle, int code, byte[] value);

    /** sensorGetParameterInfo; the 320-byte record goes to record when position is below the count. */
    static native int parameterInfo(long handle, int position, byte[] record);

    /** sensorResultName: the code's SENSOR_* name, or "unknown result". */
    static native String resultName(int code);

    /** sensorEncodeRecord: info (224 bytes), the views' pixels, into record (null: the length only). */
    static native int encodeRecord(byte[] info, byte[] pixels, byte[] record);

    /** sensorDecodeRecord: image position of record; info (224 bytes) in and out, pixels null or the image. */
    static native int decodeRecord(byte[] record, int position, byte[] info, byte[] pixels);

    /** sensorCapture into a direct buffer; the byte count or a negative code. */
    static native int capture(long handle, ByteBuffer direct);

    static native int preClose(long handle);

    static native void suspend(long handle);

    static native void resume(long handle);

    /** Links the device's callback to channel; the link's number (above 0) or a negative code. */
    static native long link(long handle, Channel channel, int imageBytes);

    static native void unlink(long link);

    static native void listen(long link, boolean on);

    static native long generation(long link);

    static native long awaitImage(long link, long seen, int millis);

    /**
     * Takes the next image into a direct buffer: the copy of one that arrived before, else the
     * first that arrives within millis (0: none is waited for), taken at its event by the capture
     * thread; never waits for the device's lock. The byte count, SENSOR_ERR_NO_IMAGE when none came
     * in time, SENSOR_ERR_INVALID_HANDLE for an ended link, or another negative code.
     */
    static native int takeImage(long link, ByteBuffer direct, int millis);

    /** The resolution of the link's last image: x | y << 16 | source << 32; 0 none yet, -1 ended. */
    static native long resolution(long link);

    /** sensorGetDeviceKey: the key, or null when the device has none. */
    static native String deviceKey(int index);

    /** sensorFindDevice of the key's UTF-8 bytes. */
    static native int findDevice(byte[] key);

    /** Waits up to millis for the number of device-list changes to differ from seen; returns it. */
    static native long awaitListChange(long seen, int millis);
}
