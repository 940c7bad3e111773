// libwNet.so is the static core linked whole; this file only gives the shared library a source.
