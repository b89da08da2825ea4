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
        super(message + ": " + name(code) + " (" + code + ")");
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
     * The name of a result code.
     *
     * @param code a result code
     * @return its {@code SENSOR_ERR_*} name, or the number for a plug-in's own value
     */
    public static String name(int code) {
        switch (code) {
            case QuorlynCap.SENSOR_ERR_FAILED: return "SENSOR_ERR_FAILED";
            case QuorlynCap.SENSOR_ERR_INVALID_PARAM: return "SENSOR_ERR_INVALID_PARAM";
            case QuorlynCap.SENSOR_ERR_BUFFER_TOO_SMALL: return "SENSOR_ERR_BUFFER_TOO_SMALL";
            case QuorlynCap.SENSOR_ERR_INVALID_HANDLE: return "SENSOR_ERR_INVALID_HANDLE";
            case QuorlynCap.SENSOR_ERR_NO_IMAGE: return "SENSOR_ERR_NO_IMAGE";
            case QuorlynCap.SENSOR_ERR_BAD_RECORD: return "SENSOR_ERR_BAD_RECORD";
            case QuorlynCap.SENSOR_ERR_ALREADY_INIT: return "SENSOR_ERR_ALREADY_INIT";
            default: return Integer.toString(code);
        }
    }

    static int check(String function, int result) {
        if (result < 0) throw new QuorlynCapException(function + " failed", result);
        return result;
    }
}
