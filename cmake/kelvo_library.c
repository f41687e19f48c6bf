/* The shared library's own translation unit; every export comes from the module archives. */
