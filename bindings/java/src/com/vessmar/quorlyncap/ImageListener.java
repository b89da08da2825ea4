package com.vessmar.quorlyncap;

/**
 * Receives the images of a device as they arrive; see {@link Device#addImageListener}.
 */
public interface ImageListener {
    /**
     * Called on the library's capture thread of the device, with the device's lock held, for
     * every image the device delivers. Keep it short. The image is the listener's own; it stays
     * ready for {@link Device#capture} as well.
     *
     * @param image the new image
     */
    void onImage(FingerprintImage image);
}
