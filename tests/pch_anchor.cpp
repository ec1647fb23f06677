// Anchors the shared precompiled test headers.
