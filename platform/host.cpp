// host layer: see host.h
