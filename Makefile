# SPDX-License-Identifier: ISC
# The verbs a person types. Each does its own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
FUZZ_TARGETS = broadcast channel config control gse
PYTEST = /usr/bin/python3 -m pytest
# The system tests side by side (pytest-xdist), each bench in its own namespaces; TEST_WORKERS=0
# runs them one after another.
TEST_WORKERS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
PYTEST_SYSTEM = $(PYTEST) -n $(TEST_WORKERS)
PKGS = cmake make g++ g++-multilib clang libclang-rt-14-dev libgtest-dev libfuse3-dev fuse3 \
       libsodium-dev pkg-config python3-pytest python3-pytest-xdist iproute2 util-linux valgrind \
       mandoc man-db manpages-dev systemd systemd-container debhelper dpkg-dev lintian tshark \
       prometheus-node-exporter prometheus busybox-static dvb-tools dtv-scan-tables igmpproxy \
       python3-nacl

# Without the packages they recommend: for the test VM, not a desktop's
# display and firmware.
PKGS_LEAN = qemu-system-x86

# The system tests take their binaries from these; the card and the client stay 64-bit.
# PYTHONPATH is how the demo and the benchmarks reach the rig (tests/system/rig).
bench_env = VELK_BIN=$(CURDIR)/$(1)/daemon/velk \
            VELK_SIMCARD=$(CURDIR)/$(BUILD)/simcard/velk-simcard \
            VELKCTL_BIN=$(CURDIR)/$(BUILD)/velkctl/velkctl \
            PYTHONPATH=$(CURDIR)/tests/system

.PHONY: all deps build check unit system asan m32 fuzz valgrind vm demo deb bench clean

all: build

deps:
	@missing=$$(for p in $(PKGS); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	  done); \
	lean=$$(for p in $(PKGS_LEAN); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing$$lean" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update && \
	    { [ -z "$$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; } && \
	    { [ -z "$$lean" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y \
	        --no-install-recommends $$lean; }; \
	  else \
	    echo "missing packages; install them with:"; \
	    [ -z "$$missing" ] || echo "  sudo apt-get install -y $$missing"; \
	    [ -z "$$lean" ] || echo "  sudo apt-get install -y --no-install-recommends $$lean"; \
	    exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

unit: build
	cd $(BUILD) && ctest --output-on-failure

system: build
	$(call bench_env,$(BUILD)) $(PYTEST_SYSTEM) -q tests/system

# Unit and system tests once more on a build with ASan and UBSan; any report fails.
asan: build
	cmake -S . -B $(BUILD)-asan -DVELK_SANITIZE=ON
	cmake --build $(BUILD)-asan -j$(JOBS)
	rm -f $(BUILD)-asan/sanitizer.*
	cd $(BUILD)-asan && ctest --output-on-failure
	ASAN_OPTIONS=log_path=$(CURDIR)/$(BUILD)-asan/sanitizer \
	UBSAN_OPTIONS=log_path=$(CURDIR)/$(BUILD)-asan/sanitizer:print_stacktrace=1 \
	  $(call bench_env,$(BUILD)-asan) $(PYTEST_SYSTEM) -q tests/system/test_velk_*.py
	@if ls $(BUILD)-asan/sanitizer.* >/dev/null 2>&1; then \
	  cat $(BUILD)-asan/sanitizer.*; exit 1; fi

# The 32-bit target: velk built -m32, the system tests run against it. It
# links the i386 libsodium, which needs the i386 architecture in dpkg.
m32: build
	@dpkg-query -W -f='$${Status}\n' libsodium-dev:i386 2>/dev/null | grep -q 'ok installed' || \
	if [ "$$(id -u)" = 0 ]; then \
	  dpkg --add-architecture i386 && apt-get update && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y libsodium-dev:i386; \
	else \
	  echo "missing libsodium-dev:i386; install it with:"; \
	  echo "  sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y libsodium-dev:i386"; \
	  exit 1; \
	fi
	cmake -S . -B $(BUILD)-m32 -DVELK_DAEMON_ONLY=ON -DCMAKE_CXX_FLAGS=-m32
	cmake --build $(BUILD)-m32 -j$(JOBS)
	$(call bench_env,$(BUILD)-m32) $(PYTEST_SYSTEM) -q tests/system/test_velk_*.py

# Each fuzz target for a bounded time, from the seed corpus (left untouched). The targets run
# side by side, each with its own corpus and log; a finding prints its target's log.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DVELK_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j$(JOBS)
	cd $(BUILD)-fuzz && for t in $(FUZZ_TARGETS); do \
	  rm -rf corpus-$$t && mkdir -p corpus-$$t && \
	  { ./tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=2 \
	      -dict=$(CURDIR)/tests/fuzz/$$t.dict corpus-$$t $(CURDIR)/tests/fuzz/corpus/$$t \
	      >fuzz-$$t.log 2>&1; echo $$? >fuzz-$$t.rc; } & \
	done; wait; \
	failed=0; for t in $(FUZZ_TARGETS); do \
	  if [ "$$(cat fuzz-$$t.rc)" = 0 ]; then echo "fuzz_$$t: $$(grep -o 'Done [0-9]* runs.*' fuzz-$$t.log)"; \
	  else echo "fuzz_$$t failed:"; tail -n 40 fuzz-$$t.log; failed=1; fi; \
	done; exit $$failed

valgrind: build
	valgrind -q --error-exitcode=1 --leak-check=full $(BUILD)/tests/unit/velk-unit >/dev/null

# The tests that need a real kernel (DVB core, softdog, dummy): one boot of Debian's kernel in
# QEMU, KVM where there is one; the runner fetches the kernel and its headers (tests/vm/README.md).
# A second boot, systemd's with udev on an overlay of the host's tree, installs the package.
vm: build
	$(call bench_env,$(BUILD)) PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 tests/vm/vm.py \
	  --build $(BUILD) -- $(PYTEST) -q -p no:cacheprovider tests/vm
	$(MAKE) --no-print-directory deb DEB_BUILD_OPTIONS=nocheck
	VELK_DEB=$$(ls $(CURDIR)/$(BUILD)/deb/velk_*.deb) PYTHONDONTWRITEBYTECODE=1 \
	  /usr/bin/python3 tests/vm/vm.py --build $(BUILD) --systemd -- \
	  $(PYTEST) -q -p no:cacheprovider tests/vm/systemd

BUILD_TREES = $(BUILD) $(BUILD)-asan $(BUILD)-m32 $(BUILD)-fuzz

# All green; then what the build trees take (the VM's kernel cache is in $(BUILD)/vm).
check: unit system asan m32 fuzz valgrind vm
	@echo "make check passed; its build trees take:"
	@du -shc $$(ls -d $(BUILD_TREES) 2>/dev/null) | sed 's/^/  /'
	@echo "make clean removes them all (the VM's kernel is downloaded again next time)"

# A narrated session on one terminal, then velk stays up until Ctrl-C;
# DEMO_ARGS=--narrate-only stops after the session. The build speaks only
# when it fails: its output goes to a log.
demo:
	@mkdir -p $(BUILD)
	@echo "building velk (the log: $(BUILD)/demo-build.log)"
	@$(MAKE) --no-print-directory build > $(BUILD)/demo-build.log 2>&1 || \
	  { tail -n 20 $(BUILD)/demo-build.log; echo "the build failed; the log: $(BUILD)/demo-build.log"; \
	    exit 1; }
	@$(call bench_env,$(BUILD)) /usr/bin/python3 tests/system/demo.py $(DEMO_ARGS)

# A Debian package from a copy of the tree; DEB_BUILD_OPTIONS=nocheck skips its test run.
deb: deps
	rm -rf $(BUILD)/deb && mkdir -p $(BUILD)/deb/src
	tar --exclude=./.git --exclude='./build*' --exclude=./$(BUILD) --exclude=.pytest_cache \
	    --exclude=__pycache__ -cf - . | tar -C $(BUILD)/deb/src -xf -
	cd $(BUILD)/deb/src && DEB_BUILD_OPTIONS="$(strip $(DEB_BUILD_OPTIONS) parallel=$(JOBS))" \
	    dpkg-buildpackage -b -us -uc
	@ls $(BUILD)/deb/*.deb

# Benchmarks, not tests: figures and their commands in docs/benchmarks.md.
bench: build
	@missing=$$(for p in hyperfine time linux-perf valgrind; do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; fi
	VELK_BUILD=$(CURDIR)/$(BUILD) $(call bench_env,$(BUILD)) \
	  /usr/bin/python3 bench/velkbench.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_TREES)
