// The finger image records an image writes itself as.
namespace Vessmar.QuorlynCap
{
    /// <summary>A finger image record format (<see cref="FingerprintImage.ToRecord(RecordFormat, int)"/>).</summary>
    public enum RecordFormat
    {
        /// <summary>ISO/IEC 19794-4:2005 finger image record (file suffix .fir).</summary>
        Iso19794_4 = 1,

        /// <summary>ANSI/INCITS 381-2004 finger image record (file suffix .ansi).</summary>
        Ansi381 = 2,
    }
}
