// Anchors the precompiled headers shared by the libraries that have no set of their own.
