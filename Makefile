# Two commands matter: `make run` and `make test`. Both install what is missing first.

BUILD_DIR   ?= build
ASAN_DIR    ?= build-asan
TSAN_DIR    ?= build-tsan
FUZZ_DIR    ?= build-fuzz
FUZZ_SECONDS ?= 60
BINARY      := $(BUILD_DIR)/brindlow-k8s-proxy
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages for building and testing.
DEPS := cmake ninja-build g++ pkg-config git \
        libssl-dev openssl libnghttp2-dev zlib1g-dev libyaml-cpp-dev nlohmann-json3-dev libicu-dev \
        libgtest-dev libgmock-dev python3 curl nghttp2-server nodejs

# `make fuzz` only: clang and its runtime libraries (libFuzzer, sanitizers).
FUZZ_DEPS := clang libclang-rt-14-dev

# Benchmarks compare against nginx and haproxy and load with wrk.
BENCH_DEPS := nginx-light wrk nghttp2-client haproxy

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all build deps run test test-asan test-tsan fuzz bench clean

all: build

deps:
	@missing=""; for p in $(DEPS) $(EXTRA_DEPS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	./$(BINARY)

test: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLOW_SANITIZE=ON

test-asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRINDLOW_TSAN=ON

# Suppressions name library code only; each is explained in the file.
test-tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLOW_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++

# Each target runs FUZZ_SECONDS on a working copy of its seeds (the committed
# seeds stay as they are); crashes land in $(FUZZ_DIR)/findings/<target>/
# (emptied at each run) and make fuzz fails.
fuzz:
	@$(MAKE) --no-print-directory deps EXTRA_DEPS="$(FUZZ_DEPS)"
	@$(MAKE) --no-print-directory $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@status=0; for src in fuzz/*.cpp; do \
	  t=$$(basename $$src .cpp); \
	  rm -rf $(FUZZ_DIR)/findings/$$t; mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/findings/$$t; \
	  cp -n fuzz/corpus/$$t/* $(FUZZ_DIR)/corpus/$$t/ 2>/dev/null; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ./$(FUZZ_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=$(FUZZ_DIR)/findings/$$t/ $(FUZZ_DIR)/corpus/$$t >$(FUZZ_DIR)/findings/$$t.log 2>&1 || status=1; \
	  execs=$$(grep -o 'Done [0-9]* runs' $(FUZZ_DIR)/findings/$$t.log | grep -o '[0-9]*'); \
	  [ -n "$$execs" ] || execs=$$(grep -o '^#[0-9]*' $(FUZZ_DIR)/findings/$$t.log | tail -1 | tr -d '#'); \
	  echo "$$t: $${execs:-?} executions in $(FUZZ_SECONDS) s$$(ls $(FUZZ_DIR)/findings/$$t | sed 's/^/, finding /' | tr -d '\n')"; \
	done; exit $$status

bench: build
	@$(MAKE) --no-print-directory deps EXTRA_DEPS="$(BENCH_DEPS)"
	@for b in bench/*.sh; do [ "$$b" = bench/soak.sh ] && continue; [ -x "$$b" ] && echo "== $$b" && "$$b" $(BINARY); done; true

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
