package com.vessmar.quorlyncap;

import com.vessmar.QuorlynCap;

/**
 * A call of the library failed. {@link #code()} is its negative result: one of the
 * {@code SENSOR_ERR_*} codes of {@link QuorlynCap}, or a plug-in's own value.
 */
public class QuorlynCapException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The negative result of the call that failed. */
    private final int code;

    /**
     * An exception for a result code.
     *
     * @param message what failed
     * @param code the negative result
     */
    public QuorlynCapException(String message, int code) {
        this(message, code, "");
    }

    /** The same with what the caller can do about it after the code, e.g. what a refused parameter accepts. */
    QuorlynCapException(String message, int code, String detail) {
        super(message + ": " + name(code) + " (" + code + ")" + (detail.isEmpty() ? "" : ": " + detail));
        this.code = code;
    }

    /**
     * The result code.
     *
     * @return the negative result of the call that failed
     */
    public int code() {
        return code;
    }

    /**
     * The name of a result code, as the library gives it.
     *
     * @param code a result code
     * @return its {@code SENSOR_*} name (e.g. {@code SENSOR_ERR_INVALID_PARAM}), or the number
     *     for a plug-in's own value
     */
    public static String name(int code) {
        String name;
        try {
            name = Natives.resultName(code);
        } catch (UnsatisfiedLinkError older) {
            name = null;   // a library older than this package names no codes
        }
        return name != null && name.startsWith("SENSOR_") ? name : Integer.toString(code);
    }

    static int check(String function, int result) {
        if (result < 0) throw new QuorlynCapException(function + " failed", result);
        return result;
    }
}
