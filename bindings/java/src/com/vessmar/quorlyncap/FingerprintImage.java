package com.vessmar.quorlyncap;

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferByte;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import javax.imageio.IIOImage;
import javax.imageio.ImageIO;
import javax.imageio.ImageTypeSpecifier;
import javax.imageio.ImageWriter;
import javax.imageio.metadata.IIOMetadata;
import javax.imageio.metadata.IIOMetadataNode;
import javax.imageio.stream.ImageOutputStream;

/**
 * An 8-bit grey image: width x height bytes, row by row from the top left, and its resolution
 * in pixels per inch. Its pixels are held in a byte array of its own, or (from
 * {@link Device#capture(Duration, ByteBuffer)}) in the caller's direct buffer. It writes itself
 * as a finger image record ({@link #toRecord}) or a PNG file with its resolution ({@link #toPng}).
 */
public final class FingerprintImage {
    /** The resolution taken for an image whose reader gives none: 500 pixels per inch. */
    public static final int ASSUMED_RESOLUTION = 500;

    private static final int RECORD_INFO_BYTES = 224;

    private final int width;
    private final int height;
    private final byte[] array;      // null when the pixels are in a caller's buffer
    private final ByteBuffer data;   // the pixels from index 0; read by absolute index only
    private final int resolutionX;
    private final int resolutionY;
    private final boolean resolutionAssumed;

    /**
     * An image over the given pixels (not copied).
     *
     * @param width pixels a row
     * @param height rows
     * @param pixels width x height bytes
     * @throws IllegalArgumentException when the array's length is not width x height
     */
    public FingerprintImage(int width, int height, byte[] pixels) {
        this(width, height, pixels, ASSUMED_RESOLUTION, ASSUMED_RESOLUTION, true);
    }

    /**
     * An image over the given pixels (not copied), of a known resolution.
     *
     * @param width pixels a row
     * @param height rows
     * @param pixels width x height bytes
     * @param resolutionX pixels per inch across, 1 to 65535
     * @param resolutionY pixels per inch down, 1 to 65535
     * @throws IllegalArgumentException when the array's length is not width x height, or a
     *     resolution is outside its range
     */
    public FingerprintImage(int width, int height, byte[] pixels, int resolutionX, int resolutionY) {
        this(width, height, pixels, resolutionX, resolutionY, false);
    }

    private FingerprintImage(int width, int height, byte[] pixels, int resolutionX, int resolutionY, boolean assumed) {
        checkSize(width, height, pixels == null ? -1 : pixels.length);
        if (resolutionX < 1 || resolutionX > 65535 || resolutionY < 1 || resolutionY > 65535) {
            throw new IllegalArgumentException("a resolution is 1 to 65535 pixels per inch, not " + resolutionX + " x " + resolutionY);
        }
        this.width = width;
        this.height = height;
        this.array = pixels;
        this.data = ByteBuffer.wrap(pixels);
        this.resolutionX = resolutionX;
        this.resolutionY = resolutionY;
        this.resolutionAssumed = assumed;
    }

    FingerprintImage(int width, int height, ByteBuffer buffer, int[] resolution) {
        this.width = width;
        this.height = height;
        // Nothing more here: this runs on every capture into a caller's buffer.
        this.array = null;
        this.data = buffer;
        this.resolutionX = resolution[0];
        this.resolutionY = resolution[1];
        this.resolutionAssumed = resolution[2] != 0;
    }

    FingerprintImage(int width, int height, byte[] pixels, int[] resolution) {
        this.width = width;
        this.height = height;
        this.array = pixels;
        this.data = ByteBuffer.wrap(pixels);
        this.resolutionX = resolution[0];
        this.resolutionY = resolution[1];
        this.resolutionAssumed = resolution[2] != 0;
    }

    /**
     * A device's resolution now: its own (SENSOR_PARAM_RESOLUTION_X and _Y), or 500 assumed.
     *
     * @return x, y, and 1 when assumed
     */
    // The resolution of the channel's last image, as its capture thread read it at the image's
    // event (no call here waits for the device's lock, which a plug-in's capture may hold).
    static int[] resolutionOf(Channel channel) {
        long packed = Natives.resolution(channel.link());
        int x = (int) (packed & 0xFFFF);
        int y = (int) ((packed >>> 16) & 0xFFFF);
        if (packed <= 0 || x < 1 || y < 1) return new int[] {ASSUMED_RESOLUTION, ASSUMED_RESOLUTION, 1};
        boolean own = ((packed >>> 32) & 0xFFFF) == 1;
        return new int[] {x, y, own ? 0 : 1};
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

    /**
     * The resolution across.
     *
     * @return pixels per inch
     */
    public int resolutionX() {
        return resolutionX;
    }

    /**
     * The resolution down.
     *
     * @return pixels per inch
     */
    public int resolutionY() {
        return resolutionY;
    }

    /**
     * Whether the resolution is assumed: the reader gave none and 500 pixels per inch is taken.
     *
     * @return true when assumed
     */
    public boolean isResolutionAssumed() {
        return resolutionAssumed;
    }

    /**
     * This image as a finger image record of an unknown finger.
     *
     * @param format the record's format
     * @return the record's bytes
     */
    public byte[] toRecord(RecordFormat format) {
        return toRecord(format, 0, this);
    }

    /**
     * Images of one size as one finger image record: views 1, 2, ... of one finger, at the first
     * image's resolution, written by the library's record writer.
     *
     * @param format the record's format
     * @param finger the finger position: 0 unknown, 1 right thumb ... 10 left little
     * @param views the images, 1 to 255
     * @return the record's bytes
     * @throws IllegalArgumentException for no image, images of different sizes or a finger out of range
     */
    public static byte[] toRecord(RecordFormat format, int finger, FingerprintImage... views) {
        if (views.length == 0) throw new IllegalArgumentException("a record needs an image");
        FingerprintImage first = views[0];
        int size = first.width * first.height;
        byte[] pixels = new byte[size * views.length];
        for (int i = 0; i < views.length; i++) {
            if (views[i].width != first.width || views[i].height != first.height) {
                throw new IllegalArgumentException("the images of one record have one size");
            }
            views[i].view().get(pixels, i * size, size);
        }
        ByteBuffer info = ByteBuffer.allocate(RECORD_INFO_BYTES).order(ByteOrder.nativeOrder());
        info.putInt(0, 1).putInt(4, format.code).putInt(8, first.width).putInt(12, first.height)
            .putInt(16, first.resolutionX).putInt(20, first.resolutionY).putInt(24, views.length).putInt(28, finger);
        int length = Natives.encodeRecord(info.array(), pixels, null);
        if (length < 0) throw new IllegalArgumentException("the record writer refused the images: " + length);
        byte[] record = new byte[length];
        QuorlynCapException.check("sensorEncodeRecord", Natives.encodeRecord(info.array(), pixels, record));
        return record;
    }

    /**
     * Every image of a finger image record (either format), with the record's resolution.
     *
     * @param record the record's bytes
     * @return the images in the record's order
     * @throws IllegalArgumentException with the reader's reason for a record it does not read
     */
    public static List<FingerprintImage> fromRecord(byte[] record) {
        List<FingerprintImage> images = new ArrayList<>();
        for (int position = 0, count = 1; position < count; position++) {
            ByteBuffer info = ByteBuffer.allocate(RECORD_INFO_BYTES).order(ByteOrder.nativeOrder());
            info.putInt(0, 1);
            int pixels = Natives.decodeRecord(record, position, info.array(), null);
            if (pixels < 0) {
                byte[] reason = new byte[128];
                System.arraycopy(info.array(), 96, reason, 0, 128);
                int end = 0;
                while (end < reason.length && reason[end] != 0) end++;
                throw new IllegalArgumentException("not a finger image record the library reads: "
                    + new String(reason, 0, end, StandardCharsets.UTF_8));
            }
            byte[] image = new byte[pixels];
            QuorlynCapException.check("sensorDecodeRecord", Natives.decodeRecord(record, position, info.array(), image));
            count = info.getInt(24);
            images.add(new FingerprintImage(info.getInt(8), info.getInt(12), image, info.getInt(16), info.getInt(20)));
        }
        return images;
    }

    /**
     * This image as the bytes of a grey PNG file whose pHYs chunk holds the resolution (PNG
     * counts per metre: 19685 at 500 pixels per inch).
     *
     * @return the PNG file's bytes
     * @throws IllegalStateException for an image without pixels (0 x 0)
     */
    public byte[] toPng() {
        BufferedImage image = toBufferedImage();
        ImageWriter writer = ImageIO.getImageWritersByFormatName("png").next();
        try (ByteArrayOutputStream bytes = new ByteArrayOutputStream();
             ImageOutputStream out = ImageIO.createImageOutputStream(bytes)) {
            IIOMetadata metadata = writer.getDefaultImageMetadata(ImageTypeSpecifier.createFromRenderedImage(image), null);
            IIOMetadataNode physical = new IIOMetadataNode("pHYs");
            physical.setAttribute("pixelsPerUnitXAxis", Long.toString(Math.round(resolutionX / 0.0254)));
            physical.setAttribute("pixelsPerUnitYAxis", Long.toString(Math.round(resolutionY / 0.0254)));
            physical.setAttribute("unitSpecifier", "meter");
            IIOMetadataNode root = new IIOMetadataNode("javax_imageio_png_1.0");
            root.appendChild(physical);
            metadata.mergeTree("javax_imageio_png_1.0", root);
            writer.setOutput(out);
            writer.write(new IIOImage(image, null, metadata));
            out.flush();
            return bytes.toByteArray();
        } catch (IOException error) {
            throw new UncheckedIOException(error);
        } finally {
            writer.dispose();
        }
    }
}
