/* Machine-dependent JNI definitions for the Windows builds made with mingw-w64 (32- and 64-bit:
   long is 32 bits on both; __stdcall means nothing on x86-64, where there is one convention). */
#ifndef QUORLYNCAP_JNI_MD_H
#define QUORLYNCAP_JNI_MD_H

#define JNIEXPORT /* exported by name through the list in java/exports.def */
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
