.PHONY: deps build test unit release clean
deps:
	scripts/deps.sh
build: deps
	cmake --preset debug && cmake --build --preset debug
test:
	scripts/test.sh
unit:
	scripts/test.sh -L unit
release: deps
	cmake --preset release && cmake --build --preset release
clean:
	rm -rf build
