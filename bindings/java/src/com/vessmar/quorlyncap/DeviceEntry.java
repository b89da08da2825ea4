package com.vessmar.quorlyncap;

/** One device of the library's list. */
public final class DeviceEntry {
    private final int index;
    private final int value1;
    private final int value2;
    private final String text;
    private final String key;

    DeviceEntry(int index, int value1, int value2, String text, String key) {
        this.key = key;
        this.index = index;
        this.value1 = value1;
        this.value2 = value2;
        this.text = text;
    }

    /**
     * The global index, for {@link Sensors#open}.
     *
     * @return 0 to 15
     */
    public int index() {
        return index;
    }

    /**
     * The plug-in's first value for the device (for the simulated sensor: the width).
     *
     * @return the value, unchanged
     */
    public int value1() {
        return value1;
    }

    /**
     * The plug-in's second value for the device (for the simulated sensor: the height).
     *
     * @return the value, unchanged
     */
    public int value2() {
        return value2;
    }

    /**
     * The plug-in's text for the device.
     *
     * @return at most 63 characters
     */
    public String text() {
        return text;
    }

    /**
     * The device's key: the same text for the same reader after it is plugged in again
     * ({@link Sensors#find} gives its index after a count).
     *
     * @return the key; "" when the device has none
     */
    public String key() {
        return key;
    }

    @Override
    public String toString() {
        return index + ": " + text;
    }
}
