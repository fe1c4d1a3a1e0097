# Vorn: the two set-up commands are `make run` and `make test`.
SHELL := /bin/bash
BUILD ?= build
RELAY_HOST ?= 127.0.0.1
export VORN_RELAY_HOST := $(RELAY_HOST)
# A compiler cache, where one is installed, makes rebuilds in fresh build
# folders (sanitizers, fuzzers, other checkouts) cheap; CMake reads this at configure time.
ifneq ($(shell command -v ccache),)
export CMAKE_CXX_COMPILER_LAUNCHER ?= ccache
export CMAKE_C_COMPILER_LAUNCHER ?= ccache
endif

.PHONY: all setup build ui host run test bench clean

all: build

setup:
	@scripts/setup

$(BUILD)/public/vorn-icon.png: assets/favicon.svg
	@scripts/render-icons $(BUILD)

ui: setup $(BUILD)/public/vorn-icon.png
	npm run --silent build

host: ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_RELAY_HOST=$(RELAY_HOST) -DVORN_WERROR=ON
	cmake --build $(BUILD)

build: host

run: build
	@scripts/run

test: build
	@scripts/test

bench: build
	@scripts/bench

clean:
	rm -rf $(BUILD) ui/dist
