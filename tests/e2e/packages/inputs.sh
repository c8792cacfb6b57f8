# Test packages that hand the build hostile input. Sourced by
# make-fixture.sh with $stage, write_control and write_script at hand; each
# package is staged in "$stage/<name>".
# shellcheck shell=bash

# Its postinst replaces var/tmp with a link to / and var/mail with a link to
# /usr: the tidy-up patterns "var/tmp/*" and "var/mail/*" must not follow
# them into the rest of the layer.
dir="$stage/morvelle-test-links"
write_control "$dir" morvelle-test-links "links var/tmp to / and var/mail to /usr"
mkdir -p "$dir/usr/share/morvelle-test-links"
echo "installed" >"$dir/usr/share/morvelle-test-links/marker"
write_script "$dir/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
rm -rf /var/tmp /var/mail
ln -s / /var/tmp
ln -s /usr /var/mail
fi
SCRIPT
