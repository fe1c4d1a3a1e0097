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

PREFIX ?= $(HOME)/.local

.PHONY: all setup build ui host run stop-relay test bench clean install uninstall deb

all: build

setup:
	@scripts/setup

$(BUILD)/public/vorn-icon.png: assets/favicon.svg
	@scripts/render-icons $(BUILD)

# The UI bundle is rebuilt only when one of its sources changed, so that an
# unchanged tree re-embeds and relinks nothing.
UI_SOURCES := $(shell find ui assets -type f -not -path 'ui/dist/*' -not -name '*.test.ts' 2>/dev/null) \
  package.json package-lock.json vite.config.ts build-defines.ts tsconfig.json

ui/dist/index.html: $(UI_SOURCES) $(BUILD)/public/vorn-icon.png
	npm run --silent build
	@touch $@

ui: setup ui/dist/index.html

host: ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_RELAY_HOST=$(RELAY_HOST) -DVORN_WERROR=ON
	cmake --build $(BUILD)

build: host

run: build
	@scripts/run

# Ends the local relay that `make run` started and left running.
stop-relay:
	@scripts/stop-relay

test: build
	@scripts/test

bench: build
	@scripts/bench

clean:
	rm -rf $(BUILD) ui/dist

# Installs Vorn for this user (PREFIX=/usr/local or another to change it).
install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)" --component messenger
	-update-desktop-database -q "$(PREFIX)/share/applications" 2>/dev/null
	-gtk-update-icon-cache -q -t -f "$(PREFIX)/share/icons/hicolor" 2>/dev/null

uninstall:
	rm -f "$(PREFIX)/bin/vorn" "$(PREFIX)/bin/.vorn.previous" \
	  "$(PREFIX)/share/applications/org.vorn.messenger.desktop" \
	  "$(PREFIX)/share/metainfo/org.vorn.messenger.metainfo.xml" \
	  "$(PREFIX)/share/icons/hicolor/scalable/apps/org.vorn.messenger.svg" \
	  $(foreach s,32 128 256,"$(PREFIX)/share/icons/hicolor/$(s)x$(s)/apps/org.vorn.messenger.png")
	-update-desktop-database -q "$(PREFIX)/share/applications" 2>/dev/null

# Debian packages: build/vorn_VERSION_ARCH.deb (the messenger) and build/vorn-relay_VERSION_ARCH.deb
# (the relay server as a systemd service), installable with apt install ./build/vorn_*.deb
deb: build
	cd $(BUILD) && cpack -G DEB
