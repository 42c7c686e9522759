# The verbs a person types. Each does its own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
PYTEST = /usr/bin/python3 -m pytest
PKGS = cmake make g++ g++-multilib libgtest-dev libfuse3-dev fuse3 pkg-config \
       python3-pytest iproute2 util-linux

.PHONY: all deps build check unit system demo clean

all: build

deps:
	@missing=$$(for p in $(PKGS); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	  else \
	    echo "missing packages; install them with:"; \
	    echo "  sudo apt-get install -y $$missing"; exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

unit: build
	cd $(BUILD) && ctest --output-on-failure

system: build
	VELK_BIN=$(CURDIR)/$(BUILD)/daemon/velk VELK_SIMCARD=$(CURDIR)/$(BUILD)/simcard/velk-simcard \
	  VELKCTL_BIN=$(CURDIR)/$(BUILD)/velkctl/velkctl $(PYTEST) -q tests/system

check: unit system

demo: build
	VELK_BIN=$(CURDIR)/$(BUILD)/daemon/velk VELK_SIMCARD=$(CURDIR)/$(BUILD)/simcard/velk-simcard \
	  /usr/bin/python3 tests/system/demo.py

clean:
	rm -rf $(BUILD)
