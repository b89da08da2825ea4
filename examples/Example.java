// QuorlynCap from Java: count the devices, open device 0, take one image, close.
// Build and run against an installed package (<prefix>: where cmake --install put it):
//   javac -cp <prefix>/share/java/QuorlynCap.jar examples/Example.java -d /tmp/example
//   java -cp /tmp/example:<prefix>/share/java/QuorlynCap.jar -Djava.library.path=<prefix>/lib Example
// (examples/CMakeLists.txt builds Example.jar too, when the package has the JAR and a JDK is found.)
import com.vessmar.QuorlynCap;

public final class Example {
    public static void main(String[] args) throws InterruptedException {
        System.out.println("QuorlynCap " + QuorlynCap.sensorGetVersion());
        if (QuorlynCap.sensorInit() != 0) {
            System.err.println("no sensor plug-in could be initialised");
            System.exit(1);
        }
        System.out.println(QuorlynCap.sensorGetCount() + " devices");
        long handle = QuorlynCap.sensorOpen(0);
        if (handle == 0) {
            System.err.println("cannot open device 0");
            QuorlynCap.sensorFree();
            System.exit(1);
        }
        byte[] image = new byte[QuorlynCap.IMAGE_BUFFER_SIZE];
        int length = QuorlynCap.SENSOR_ERR_NO_IMAGE;
        for (int waited = 0; length == QuorlynCap.SENSOR_ERR_NO_IMAGE && waited < 30000; waited += 50) {
            Thread.sleep(50);
            length = QuorlynCap.sensorCapture(handle, image);
        }
        System.out.println(length > 0 ? "took an image of " + length + " bytes" : "no image: " + length);
        QuorlynCap.sensorClose(handle);
        QuorlynCap.sensorFree();
        System.exit(length > 0 ? 0 : 1);
    }
}
