// The exception for a negative result of the library or of a plug-in.
using System;
using System.Runtime.InteropServices;

namespace Vessmar.QuorlynCap
{
    /// <summary>The library's result codes (<see cref="QuorlynCapException.Code"/>). A plug-in may
    /// return other negative values of its own; they are passed on unchanged.</summary>
    public static class ResultCodes
    {
        /// <summary>The operation failed: no plug-in initialised or serving the index.</summary>
        public const int Failed = -1;
        /// <summary>A value is out of range (e.g. a device index outside 0 to 15).</summary>
        public const int InvalidParam = -2;
        /// <summary>The buffer is too short for the image or the value.</summary>
        public const int BufferTooSmall = -3;
        /// <summary>The device's handle is no longer valid (the library closed it).</summary>
        public const int InvalidHandle = -110;
        /// <summary>No image: none arrived within the capture's timeout.</summary>
        public const int NoImage = -111;
        /// <summary>Not a finger image record that the library's record reader reads.</summary>
        public const int BadRecord = -113;
        /// <summary>The library was initialised already.</summary>
        public const int AlreadyInit = -1001;

        /// <summary>The reader of the device was unplugged: no more images come.</summary>
        public const int DeviceGone = -112;

        /// <summary>The name of a code as the library gives it (<c>sensorResultName</c>), e.g.
        /// <c>SENSOR_ERR_INVALID_PARAM</c>; the number for a plug-in's own value (or when the
        /// library cannot be loaded, or is too old to name its codes).</summary>
        public static string Name(int code)
        {
            string name = null;
            try
            {
                NativeMethods.EnsureLoaded();
                name = Marshal.PtrToStringAnsi(NativeMethods.sensorResultName(code));
            }
            catch (Exception e) when (e is DllNotFoundException || e is EntryPointNotFoundException || e is BadImageFormatException)
            {
            }
            return name != null && name.StartsWith("SENSOR_", StringComparison.Ordinal)
                ? name : code.ToString(System.Globalization.CultureInfo.InvariantCulture);
        }
    }

    /// <summary>A call of the library failed; <see cref="Code"/> is its negative result.</summary>
    [Serializable]
    public class QuorlynCapException : Exception
    {
        /// <summary>The negative result: one of <see cref="ResultCodes"/> or a plug-in's own value.</summary>
        public int Code { get; private set; }

        /// <summary>An exception for what failed and its result code.</summary>
        public QuorlynCapException(string message, int code)
            : this(message, code, "")
        {
        }

        /// <summary>The same with what the caller can do about it after the code, e.g. what a
        /// refused parameter accepts ("" for nothing).</summary>
        internal QuorlynCapException(string message, int code, string detail)
            : base(message + ": " + ResultCodes.Name(code) + " (" + code + ")" + (string.IsNullOrEmpty(detail) ? "" : ": " + detail))
        {
            Code = code;
        }

        /// <summary>Deserialises an exception.</summary>
        protected QuorlynCapException(System.Runtime.Serialization.SerializationInfo info,
                                      System.Runtime.Serialization.StreamingContext context)
            : base(info, context)
        {
            Code = info.GetInt32("Code");
        }

        /// <summary>Serialises the exception with its code.</summary>
        public override void GetObjectData(System.Runtime.Serialization.SerializationInfo info,
                                           System.Runtime.Serialization.StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue("Code", Code);
        }

        internal static int Check(string function, int result)
        {
            if (result < 0) throw new QuorlynCapException(function + " failed", result);
            return result;
        }
    }
}
