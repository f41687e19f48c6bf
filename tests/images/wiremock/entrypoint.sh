#!/bin/sh
# The JVM is PID 1 and ends on TERM. JAVA_OPTS may add JVM options (split on blanks).
# shellcheck disable=SC2086
exec java $JAVA_OPTS -cp /var/wiremock/lib/wiremock-standalone.jar wiremock.Run "$@"
