package com.vessmar.quorlyncap;

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferByte;

/** An 8-bit grey image: width x height bytes, row by row from the top left. */
public final class FingerprintImage {
    private final int width;
    private final int height;
    private final byte[] pixels;

    /**
     * An image over the given pixels (not copied).
     *
     * @param width pixels a row
     * @param height rows
     * @param pixels width x height bytes
     * @throws IllegalArgumentException when the array's length is not width x height
     */
    public FingerprintImage(int width, int height, byte[] pixels) {
        if (width < 0 || height < 0 || pixels == null || pixels.length != (long) width * height) {
            throw new IllegalArgumentException("an image of " + width + " x " + height + " needs as many bytes");
        }
        this.width = width;
        this.height = height;
        this.pixels = pixels;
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
     * The pixels: the image's own array, not a copy.
     *
     * @return width x height bytes, 0 black to 255 (as an unsigned byte) white
     */
    public byte[] pixels() {
        return pixels;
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
        return pixels[y * width + x] & 0xFF;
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
        System.arraycopy(pixels, 0, target, 0, pixels.length);
        return image;
    }
}
