#!/bin/sh
# No service starts while packages are installed into an image.
exit 101
