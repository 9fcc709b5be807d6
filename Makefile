# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is needed, builds, and starts Quelvio
#   make test  installs what is needed, builds, and runs every test
SHELL := /bin/bash
.DEFAULT_GOAL := run
.PHONY: run test deps build

deps:
	@scripts/install-deps.sh

build: deps
	@scripts/build.sh

run: build
	@scripts/install-desktop-entry.sh
	./build/quelvio

test: build
	@scripts/test.sh
