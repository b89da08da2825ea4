package com.vessmar.quorlyncap;

/** The finger image records an image writes itself as ({@link FingerprintImage#toRecord}). */
public enum RecordFormat {
    /** ISO/IEC 19794-4:2005 finger image record (file suffix .fir). */
    ISO_19794_4(1, "iso19794-4"),
    /** ANSI/INCITS 381-2004 finger image record (file suffix .ansi). */
    ANSI_381(2, "ansi381");

    final int code;
    private final String text;

    RecordFormat(int code, String text) {
        this.code = code;
        this.text = text;
    }

    /**
     * The format of a name as the tool takes it.
     *
     * @param name "iso19794-4" or "ansi381"
     * @return the format
     * @throws IllegalArgumentException for another name
     */
    public static RecordFormat of(String name) {
        for (RecordFormat format : values()) {
            if (format.text.equals(name)) return format;
        }
        throw new IllegalArgumentException("a record format is iso19794-4 or ansi381, not " + name);
    }

    static RecordFormat ofCode(int code) {
        for (RecordFormat format : values()) {
            if (format.code == code) return format;
        }
        throw new IllegalArgumentException("no record format " + code);
    }

    @Override
    public String toString() {
        return text;
    }
}
