# The application on a device that offers only multi-planar capture.
vm_run tavrel timeout -s KILL 60 tavrel
