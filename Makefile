# Entry points for a fresh Debian 12 machine:
#   make run   installs what is needed, builds, and starts Quelvio
#   make test  installs what is needed, builds, and runs every test
#   make package  builds the Debian package build/package/quelvio_<version>_<arch>.deb
SHELL := /bin/bash
.DEFAULT_GOAL := run
.PHONY: run test deps build package

deps:
	@scripts/install-deps.sh

build: deps
	@scripts/build.sh

run: build
	@scripts/install-desktop-entry.sh
	./build/quelvio

test: build
	@scripts/test.sh

package: build
	@scripts/package.sh
