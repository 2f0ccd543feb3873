// The drivers beyond the layer's own: image formats, URL sources, image
// libraries and the remote service. Each is built in its own target with
// the library it needs (LZ4, zlib, libcurl, the dynamic loader, OpenSSL);
// this target lists them all.
#pragma once

// Makes every driver of the list built-in (bd_add_builtin). Programs call it
// once before bd_init; calling it again does nothing.
void bd_install_drivers();
