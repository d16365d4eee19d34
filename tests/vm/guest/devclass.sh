# The device class used directly; the probe reads back what the kernel did.
vm_run devclass devclass_probe
