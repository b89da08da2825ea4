package com.vessmar.quorlyncap;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;

/** One parameter of a device, as its plug-in describes it ({@link Device#parameters}). */
public final class ParameterInfo {
    /** The kind of a parameter's value. */
    public enum Type {
        /** A 32-bit integer: {@link Device#getParameter} and {@link Device#setParameter}. */
        INTEGER,
        /** Text: {@link Device#getParameterBytes} gives it with its terminator. */
        TEXT,
        /** Bytes of the plug-in's own layout. */
        BYTES,
        /** A type this package does not know. */
        UNKNOWN
    }

    /** Bytes of the record the library hands out. */
    static final int RECORD_BYTES = 320;

    private final int code;
    private final String name;
    private final Type type;
    private final boolean readOnly;
    private final int minimum;
    private final int maximum;
    private final int defaultValue;
    private final String unit;
    private final String defaultText;
    private final String description;

    /** Decodes the library's record: little-endian integers, zero-terminated UTF-8 texts. */
    ParameterInfo(byte[] record) {
        ByteBuffer b = ByteBuffer.wrap(record).order(ByteOrder.LITTLE_ENDIAN);
        code = b.getInt(4);
        int rawType = b.getInt(8);
        type = rawType == 1 ? Type.INTEGER : rawType == 2 ? Type.TEXT : rawType == 3 ? Type.BYTES : Type.UNKNOWN;
        readOnly = (b.getInt(12) & 1) != 0;
        minimum = b.getInt(16);
        maximum = b.getInt(20);
        defaultValue = b.getInt(24);
        name = text(record, 28, 32);
        unit = text(record, 60, 16);
        defaultText = text(record, 76, 64);
        description = text(record, 140, 160);
    }

    private static String text(byte[] record, int offset, int size) {
        int end = offset;
        while (end < offset + size && record[end] != 0) {
            ++end;
        }
        return new String(record, offset, end - offset, StandardCharsets.UTF_8);
    }

    /**
     * The parameter's code, for {@link Device#getParameter} and the other parameter calls.
     *
     * @return the plug-in's code
     */
    public int code() {
        return code;
    }

    /**
     * Its short name, e.g. "touch-frames".
     *
     * @return lower-case letters, digits and '-'
     */
    public String name() {
        return name;
    }

    /**
     * The kind of its value.
     *
     * @return integer, text or bytes
     */
    public Type type() {
        return type;
    }

    /**
     * Whether the set calls refuse it.
     *
     * @return true when it can only be read
     */
    public boolean readOnly() {
        return readOnly;
    }

    /**
     * The least value of an integer; 0 for text and bytes.
     *
     * @return the minimum
     */
    public int minimum() {
        return minimum;
    }

    /**
     * The greatest value of an integer; for text and bytes the most bytes (a text's terminator
     * not counted).
     *
     * @return the maximum
     */
    public int maximum() {
        return maximum;
    }

    /**
     * An integer's value after an open; 0 for text and bytes (see {@link #defaultText}).
     *
     * @return the default
     */
    public int defaultValue() {
        return defaultValue;
    }

    /**
     * The unit, e.g. "pixels".
     *
     * @return the unit, or "" for none
     */
    public String unit() {
        return unit;
    }

    /**
     * A text's default value (or what it stands for).
     *
     * @return the text, or "" for other types
     */
    public String defaultText() {
        return defaultText;
    }

    /**
     * What the parameter does, in one line.
     *
     * @return the plug-in's description
     */
    public String description() {
        return description;
    }

    /** What a set may give it, as a refusal says it: "touch-frames must be 1 to 1000", "width is read-only". */
    String accepted() {
        if (readOnly) return name + " is read-only";
        if (type != Type.INTEGER) return name + " must be at most " + maximum + " bytes";
        if (minimum == maximum) return name + " must be " + minimum;
        return name + " must be " + minimum + " to " + (maximum == Integer.MAX_VALUE ? "2^31-1" : Integer.toString(maximum));
    }

    @Override
    public String toString() {
        return String.format("0x%04x %s (%s%s)", code, name, type.name().toLowerCase(java.util.Locale.ROOT),
                readOnly ? ", read-only" : "");
    }
}
