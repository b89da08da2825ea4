/**
 * Fingerprint sensors as Java objects: {@link com.vessmar.quorlyncap.Sensors} initialises the
 * library and lists and opens devices, {@link com.vessmar.quorlyncap.Device} captures
 * {@link com.vessmar.quorlyncap.FingerprintImage}s and reports them to
 * {@link com.vessmar.quorlyncap.ImageListener}s, and failures are
 * {@link com.vessmar.quorlyncap.QuorlynCapException}s that carry the library's result code.
 *
 * <pre>{@code
 * try (Sensors sensors = new Sensors(); Device device = sensors.open(0)) {
 *     FingerprintImage image = device.capture(Duration.ofSeconds(10));
 *     ImageIO.write(image.toBufferedImage(), "png", new File("finger.png"));
 * }
 * }</pre>
 *
 * <p>The package uses the same native library as {@link com.vessmar.QuorlynCap} and loads it the
 * same way: from the full path in the system property {@code quorlyncap.library}, else through
 * {@code java.library.path}.
 */
package com.vessmar.quorlyncap;
