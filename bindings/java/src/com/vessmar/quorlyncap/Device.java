package com.vessmar.quorlyncap;

import com.vessmar.QuorlynCap;

import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicReference;

/**
 * An open device, from {@link Sensors#open}. Close it (try-with-resources): the close stops its
 * capture thread and closes it in its plug-in. Every method may be called from any thread;
 * listeners are called on the device's capture thread.
 */
public final class Device implements AutoCloseable {
    private static final int WAIT_SLICE_MS = 100;

    private final Sensors sensors;
    private final int index;
    private final Channel channel;
    private final List<ImageListener> listeners = new CopyOnWriteArrayList<>();
    // A direct buffer the library writes the image into; reused, taken by one capture at a time.
    private final AtomicReference<ByteBuffer> spare = new AtomicReference<>();
    private volatile boolean closed;

    Device(Sensors sensors, int index, Channel channel) {
        this.sensors = sensors;
        this.index = index;
        this.channel = channel;
        channel.add(this);
    }

    /**
     * The device's global index.
     *
     * @return 0 to 15
     */
    public int index() {
        return index;
    }

    /**
     * The width of its images.
     *
     * @return pixels a row
     */
    public int width() {
        return channel.width;
    }

    /**
     * The height of its images.
     *
     * @return rows
     */
    public int height() {
        return channel.height;
    }

    /**
     * Whether {@link #close} was called.
     *
     * @return true once closed
     */
    public boolean isClosed() {
        return closed;
    }

    private long handle() {
        if (closed) throw new QuorlynCapException("device " + index + " is closed", QuorlynCap.SENSOR_ERR_INVALID_HANDLE);
        return channel.handle;
    }

    /**
     * Reads an integer parameter from the device's plug-in.
     *
     * @param code the plug-in's parameter code
     * @return the value (0 and above; negative results are raised)
     * @throws QuorlynCapException with the plug-in's result when it is negative
     */
    public int getParameter(int code) {
        return QuorlynCapException.check("sensorGetParameter", QuorlynCap.sensorGetParameter(handle(), code));
    }

    /**
     * Sets an integer parameter in the device's plug-in.
     *
     * @param code the plug-in's parameter code
     * @param value the new value
     * @throws QuorlynCapException with the plug-in's result when it is negative; its message says
     *     what the parameter's description allows (e.g. "touch-frames must be 1 to 1000")
     */
    public void setParameter(int code, int value) {
        int result = QuorlynCap.sensorSetParameter(handle(), code, value);
        if (result < 0) throw new QuorlynCapException("sensorSetParameter failed", result, accepted(code));
    }

    /** What the description of parameter code allows, for a refusal's message; "" when the device does not describe it. */
    private String accepted(int code) {
        try {
            for (ParameterInfo info : parameters()) {
                if (info.code() == code) return info.accepted();
            }
        } catch (QuorlynCapException undescribed) {
            // no description: the code alone
        }
        return "";
    }

    /**
     * Reads a parameter as bytes. When the plug-in asks for more room than offered, the call is
     * made once more with that much.
     *
     * @param code the plug-in's parameter code
     * @return the bytes the plug-in wrote
     * @throws QuorlynCapException with the plug-in's result when it is negative
     */
    public byte[] getParameterBytes(int code) {
        int capacity = 256;
        for (int attempt = 0; ; ++attempt) {
            byte[] value = new byte[capacity];
            int[] length = {capacity};
            int result = Natives.getParameterEx(handle(), code, value, length);
            if (result == QuorlynCap.SENSOR_ERR_BUFFER_TOO_SMALL && attempt == 0
                    && length[0] > capacity && length[0] <= (1 << 24)) {
                capacity = length[0];
                continue;
            }
            QuorlynCapException.check("sensorGetParameterEx", result);
            int n = Math.max(0, Math.min(length[0], capacity));
            byte[] written = new byte[n];
            System.arraycopy(value, 0, written, 0, n);
            return written;
        }
    }

    /**
     * Sets a parameter to the bytes of value (which may be empty).
     *
     * @param code the plug-in's parameter code
     * @param value the bytes
     * @throws QuorlynCapException with the plug-in's result when it is negative; its message says
     *     what the parameter's description allows
     */
    public void setParameterBytes(int code, byte[] value) {
        int result = Natives.setParameterEx(handle(), code, value);
        if (result < 0) throw new QuorlynCapException("sensorSetParameterEx failed", result, accepted(code));
    }

    /**
     * The parameters the device's plug-in describes: codes, names, types, ranges and defaults.
     *
     * @return the descriptions, in the plug-in's order (empty when it describes none)
     * @throws QuorlynCapException SENSOR_ERR_FAILED when the plug-in does not describe its
     *     parameters, or another negative result
     */
    public List<ParameterInfo> parameters() {
        List<ParameterInfo> described = new java.util.ArrayList<>();
        byte[] record = new byte[ParameterInfo.RECORD_BYTES];
        int count = QuorlynCapException.check("sensorGetParameterInfo", Natives.parameterInfo(handle(), 0, record));
        for (int position = 0; position < count; ++position) {
            if (position > 0) {
                count = QuorlynCapException.check("sensorGetParameterInfo", Natives.parameterInfo(handle(), position, record));
                if (position >= count) {
                    break;
                }
            }
            described.add(new ParameterInfo(record));
        }
        return described;
    }

    /**
     * A direct buffer that holds any image of this device, for
     * {@link #capture(Duration, ByteBuffer)} and {@link #poll(ByteBuffer)}.
     *
     * @return a new direct buffer of width x height bytes (at least one)
     */
    public ByteBuffer newImageBuffer() {
        return ByteBuffer.allocateDirect(Math.max(channel.width * channel.height, 1));
    }

    /**
     * Takes the image that is ready, if one is: one that arrived since the last was taken.
     *
     * @return the image, in an array of its own, or null when none is ready
     * @throws QuorlynCapException when the device is closed
     */
    public FingerprintImage poll() {
        return takeCopy(0);
    }

    // The next image in an array of its own, through the spare direct buffer; null when none came
    // within millis.
    private FingerprintImage takeCopy(int millis) {
        ByteBuffer buffer = spare.getAndSet(null);
        if (buffer == null) buffer = newImageBuffer();
        try {
            if (!take(buffer, millis)) return null;
            byte[] pixels = new byte[channel.width * channel.height];
            buffer.duplicate().get(pixels);
            return new FingerprintImage(channel.width, channel.height, pixels, FingerprintImage.resolutionOf(channel));
        } finally {
            spare.set(buffer);
        }
    }

    /**
     * Takes the image that is ready, if one is, into target: the library writes it there
     * directly, so this is the cheapest way to take images one after the other.
     *
     * @param target a direct buffer of at least width x height bytes, written from index 0
     *     whatever its position (e.g. from {@link #newImageBuffer})
     * @return the image, whose pixels stay in target (valid until target is written again), or
     *     null when none is ready
     * @throws IllegalArgumentException when target is not direct or too small
     * @throws QuorlynCapException when the device is closed
     */
    public FingerprintImage poll(ByteBuffer target) {
        checkTarget(target);
        return take(target, 0)
            ? new FingerprintImage(channel.width, channel.height, target, FingerprintImage.resolutionOf(channel))
            : null;
    }

    private void checkTarget(ByteBuffer target) {
        if (target == null || !target.isDirect() || target.isReadOnly()
                || target.capacity() < channel.width * channel.height) {
            throw new IllegalArgumentException("a writable direct buffer of at least "
                    + channel.width * channel.height + " bytes is needed");
        }
    }

    // Never calls sensorCapture itself: that waits for the device's lock, which the capture thread
    // holds for as long as its plug-in's capture takes (a plug-in that waits for a finger: seconds).
    // The image is taken at its event instead (Natives.takeImage).
    private boolean take(ByteBuffer buffer, int millis) {
        handle();
        int result = Natives.takeImage(channel.link(), buffer, millis);
        if (result == QuorlynCap.SENSOR_ERR_NO_IMAGE) return false;
        if (result == QuorlynCap.SENSOR_ERR_INVALID_HANDLE) {
            throw new QuorlynCapException("device " + index + " is closed", QuorlynCap.SENSOR_ERR_INVALID_HANDLE);
        }
        QuorlynCapException.check("sensorCapture", result);
        return true;
    }

    /**
     * Waits for the next image: returns at once with one that is ready, else with the first that
     * arrives.
     *
     * @param timeout how long to wait at most
     * @return the image, in an array of its own
     * @throws QuorlynCapException with code {@link QuorlynCap#SENSOR_ERR_NO_IMAGE} when none came
     *     within timeout (or at once, when called in a listener of this device, where no image can
     *     arrive); with {@link QuorlynCap#SENSOR_ERR_INVALID_HANDLE} when the device is closed,
     *     also by another thread during the wait
     * @throws InterruptedException when the thread is interrupted while it waits
     */
    public FingerprintImage capture(Duration timeout) throws InterruptedException {
        return await(timeout, this::takeCopy);
    }

    /**
     * Waits for the next image as {@link #capture(Duration)} does, and has the library write it
     * straight into target, as {@link #poll(ByteBuffer)} does.
     *
     * @param timeout how long to wait at most
     * @param target a direct buffer of at least width x height bytes, written from index 0
     * @return the image, whose pixels stay in target (valid until target is written again)
     * @throws IllegalArgumentException when target is not direct or too small
     * @throws QuorlynCapException as {@link #capture(Duration)}
     * @throws InterruptedException when the thread is interrupted while it waits
     */
    public FingerprintImage capture(Duration timeout, ByteBuffer target) throws InterruptedException {
        checkTarget(target);
        return await(timeout, millis -> take(target, millis)
                ? new FingerprintImage(channel.width, channel.height, target, FingerprintImage.resolutionOf(channel)) : null);
    }

    private interface Take {
        FingerprintImage take(int millis);
    }

    private FingerprintImage await(Duration timeout, Take take) throws InterruptedException {
        long start = System.nanoTime();
        long limit = timeout.isNegative() ? 0 : saturatedNanos(timeout);
        while (true) {
            if (Thread.interrupted()) throw new InterruptedException();
            long remaining = limit - (System.nanoTime() - start);
            // In slices: an interrupt of the thread is seen within one.
            int slice = remaining <= 0 || Channel.delivering() ? 0
                    : (int) Math.min(WAIT_SLICE_MS, (remaining + 999_999) / 1_000_000);
            FingerprintImage image = take.take(slice);
            if (image != null) return image;
            if (Channel.delivering()) {
                throw new QuorlynCapException("no image ready in a listener", QuorlynCap.SENSOR_ERR_NO_IMAGE);
            }
            if (limit - (System.nanoTime() - start) <= 0) {
                throw new QuorlynCapException("no image from device " + index + " within " + timeout,
                        QuorlynCap.SENSOR_ERR_NO_IMAGE);
            }
        }
    }

    private static long saturatedNanos(Duration timeout) {
        try {
            return timeout.toNanos();
        } catch (ArithmeticException tooLong) {
            return Long.MAX_VALUE;
        }
    }

    /**
     * Calls listener with every image the device delivers, on the device's capture thread, with
     * the device's lock held (so other calls on this device wait meanwhile). A listener may call
     * {@link #capture} (which then returns the image without waiting), {@link #poll}, the
     * parameter methods, {@link #suspend}, {@link #resume} and {@link #close} of this device; it
     * must not wait for another thread that uses the device. What it throws is reported to the
     * thread's uncaught-exception handler, and capture goes on.
     *
     * @param listener the listener
     */
    public void addImageListener(ImageListener listener) {
        if (listener == null) throw new NullPointerException("listener");
        handle();
        listeners.add(listener);
        channel.updateListening();
    }

    /**
     * Stops the calls of a listener.
     *
     * @param listener a listener given to {@link #addImageListener}
     */
    public void removeImageListener(ImageListener listener) {
        listeners.remove(listener);
        if (!closed) channel.updateListening();
    }

    boolean hasListeners() {
        return !closed && !listeners.isEmpty();
    }

    void dispatch(FingerprintImage image) {
        if (closed) return;
        for (ImageListener listener : listeners) {
            try {
                listener.onImage(image);
            } catch (RuntimeException | Error fault) {
                Thread thread = Thread.currentThread();
                Thread.UncaughtExceptionHandler handler = thread.getUncaughtExceptionHandler();
                if (handler != null) handler.uncaughtException(thread, fault);
            }
        }
    }

    /** Pauses capture and discards an image that is ready. */
    public void suspend() {
        Natives.suspend(handle());
    }

    /** Resumes capture; the next image comes within about 200 ms. */
    public void resume() {
        Natives.resume(handle());
    }

    /**
     * Closes the device; a capture waiting on another thread then fails with
     * {@link QuorlynCap#SENSOR_ERR_INVALID_HANDLE}. Closing twice does nothing. Called in a
     * listener, the close is done by another thread (a capture thread cannot end itself).
     */
    @Override
    public void close() {
        synchronized (this) {
            if (closed) return;
            closed = true;
        }
        sensors.forget(this);
        if (Channel.delivering()) {
            Thread closer = new Thread(() -> channel.leave(this), "QuorlynCap close");
            closer.setDaemon(true);
            closer.start();
        } else {
            channel.leave(this);
        }
    }

    @Override
    public String toString() {
        return "Device " + index + (closed ? " (closed)" : " " + channel.width + "x" + channel.height);
    }
}
