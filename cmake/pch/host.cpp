// The source the shared precompiled headers are built with (coord_use_pch).
