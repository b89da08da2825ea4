package com.vessmar.quorlyncap;

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferByte;
import java.nio.ByteBuffer;
import java.time.Duration;

/**
 * An 8-bit grey image: width x height bytes, row by row from the top left. Its pixels are held
 * in a byte array of its own, or (from {@link Device#capture(Duration, ByteBuffer)}) in the
 * caller's direct buffer.
 */
public final class FingerprintImage {
    private final int width;
    private final int height;
    private final byte[] array;      // null when the pixels are in a caller's buffer
    private final ByteBuffer data;   // the pixels from index 0; read by absolute index only

    /**
     * An image over the given pixels (not copied).
     *
     * @param width pixels a row
     * @param height rows
     * @param pixels width x height bytes
     * @throws IllegalArgumentException when the array's length is not width x height
     */
    public FingerprintImage(int width, int height, byte[] pixels) {
        checkSize(width, height, pixels == null ? -1 : pixels.length);
        this.width = width;
        this.height = height;
        this.array = pixels;
        this.data = ByteBuffer.wrap(pixels);
    }

    FingerprintImage(int width, int height, ByteBuffer buffer) {
        this.width = width;
        this.height = height;
        // Nothing more here: this runs on every capture into a caller's buffer.
        this.array = null;
        this.data = buffer;
    }

    private ByteBuffer view() {
        ByteBuffer view = data.duplicate();
        view.clear();
        view.limit(width * height);
        return view.slice();
    }

    private static void checkSize(int width, int height, long length) {
        if (width < 0 || height < 0 || length != (long) width * height) {
            throw new IllegalArgumentException("an image of " + width + " x " + height + " needs as many bytes");
        }
    }

    /**
     * The width.
     *
     * @return pixels a row
     */
    public int width() {
        return width;
    }

    /**
     * The height.
     *
     * @return rows
     */
    public int height() {
        return height;
    }

    /**
     * The pixels as an array: the image's own array, not a copy; for an image in a caller's
     * buffer, a new copy at each call.
     *
     * @return width x height bytes, 0 black to 255 (as an unsigned byte) white
     */
    public byte[] pixels() {
        if (array != null) return array;
        byte[] copy = new byte[width * height];
        view().get(copy);
        return copy;
    }

    /**
     * The pixels without a copy, read-only.
     *
     * @return a buffer of width x height bytes, position 0
     */
    public ByteBuffer pixelBuffer() {
        return view().asReadOnlyBuffer();
    }

    /**
     * One pixel.
     *
     * @param x column, from 0
     * @param y row, from 0
     * @return 0 to 255
     */
    public int pixel(int x, int y) {
        if (x < 0 || x >= width || y < 0 || y >= height) throw new IndexOutOfBoundsException(x + "," + y);
        return data.get(y * width + x) & 0xFF;
    }

    /**
     * A copy as a {@link BufferedImage} of type {@link BufferedImage#TYPE_BYTE_GRAY}.
     *
     * @return the new image
     * @throws IllegalStateException for an image without pixels (0 x 0)
     */
    public BufferedImage toBufferedImage() {
        if (width == 0 || height == 0) throw new IllegalStateException("an empty image has no BufferedImage");
        BufferedImage image = new BufferedImage(width, height, BufferedImage.TYPE_BYTE_GRAY);
        byte[] target = ((DataBufferByte) image.getRaster().getDataBuffer()).getData();
        view().get(target);
        return image;
    }
}
