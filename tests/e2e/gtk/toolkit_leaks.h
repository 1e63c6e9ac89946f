#pragma once

// Include in exactly one source file of a test program that runs the desktop backend.
// The toolkit and the web engine keep per-process caches for the life of the process; leaks of
// the project's own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libX11.so\nleak:libayatana\nleak:libdbusmenu\n"
         "leak:libgdk_pixbuf\nleak:libatk\nleak:libEGL\nleak:libGLX\nleak:libgallium\n"
         "leak:libsoup\nleak:libepoxy\n";
}
