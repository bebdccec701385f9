"""The station's library. camconsole, the console library, is installed
beside it (share/camtools); in the source tree it is at the top. The
program (station/station) puts both on the import path."""
