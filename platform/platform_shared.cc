// libwplatform.so: the stand-ins' object libraries are linked into this one shared library (see
// CMakeLists.txt); this file only gives the library a translation unit of its own.
