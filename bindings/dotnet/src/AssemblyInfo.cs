// The assembly's identity.
using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Vessmar.QuorlynCap")]
[assembly: AssemblyDescription("Fingerprint sensors through the QuorlynCap library")]
[assembly: AssemblyCompany("Vessmar")]
[assembly: AssemblyProduct("QuorlynCap")]
[assembly: AssemblyVersion("5.0.0.1")]
[assembly: AssemblyFileVersion("5.0.0.1")]
// The tests compare the internal records with the C header's layout.
[assembly: InternalsVisibleTo("Vessmar.QuorlynCap.Tests")]
