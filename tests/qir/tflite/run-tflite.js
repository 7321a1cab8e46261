// Runs TFLite models in the WebAssembly build of the TFLite runtime, one thread each.
//
// Usage: node run-tflite.js RUNTIME_DIR [CASE_DIR...]
//
// RUNTIME_DIR holds the runtime's factory script and its .wasm file. Each CASE_DIR holds
// model.tflite and, for each model input in order, input-K.bin with the input's raw bytes. The
// script writes, for each output in order, output-K.bin with its raw bytes, and outputs.json with
// the type and shape of each output; or error.txt, with what the runtime reported, when it refuses
// the model or its inputs. Without cases it only loads the runtime, and prints "ready" when it could.

'use strict';

const fs = require('fs');
const path = require('path');

const kFactory = 'tflite_web_api_cc_simd.js';

// What the runtime reported while the current case ran.
let reported = [];

async function loadRuntime(directory) {
    const factory = require(path.resolve(directory, kFactory));
    const wasmBinary = fs.readFileSync(path.resolve(directory, kFactory.replace(/\.js$/, '.wasm')));
    return factory({
        wasmBinary,
        locateFile: (file) => path.resolve(directory, file),
        print: () => {},
        printErr: (text) => reported.push(text),
    });
}

function toArray(vector) {
    const items = [];
    for (let index = 0; index < vector.size(); ++index) {
        items.push(vector.get(index));
    }
    vector.delete();
    return items;
}

function createRunner(runtime, model) {
    const address = runtime._malloc(model.length);
    runtime.HEAPU8.set(model, address);
    const created = runtime.TFLiteWebModelRunner.CreateFromBufferAndOptions(address, model.length, {
        numThreads: 1,
        enableProfiling: false,
        maxProfilingBufferEntries: 1024,
    });
    if (!created.ok()) {
        throw new Error('the runtime refuses the model: ' + created.errorMessage());
    }
    return created.value();
}

function bytesOf(view) {
    return new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
}

function runCase(runtime, directory) {
    const model = fs.readFileSync(path.join(directory, 'model.tflite'));
    const runner = createRunner(runtime, model);
    toArray(runner.GetInputs()).forEach((input, index) => {
        const bytes = fs.readFileSync(path.join(directory, `input-${index}.bin`));
        const target = bytesOf(input.data());
        if (bytes.length !== target.length) {
            throw new Error(`input ${index} has ${bytes.length} bytes where the model ` +
                            `takes ${target.length}`);
        }
        target.set(bytes);
    });
    if (!runner.Infer()) {
        throw new Error('the inference failed');
    }
    const outputs = toArray(runner.GetOutputs()).map((output, index) => {
        fs.writeFileSync(path.join(directory, `output-${index}.bin`), bytesOf(output.data()));
        return {type: output.dataType, shape: output.shape};
    });
    fs.writeFileSync(path.join(directory, 'outputs.json'), JSON.stringify(outputs));
    runner.delete();
}

async function main() {
    const [runtimeDirectory, ...cases] = process.argv.slice(2);
    const runtime = await loadRuntime(runtimeDirectory);
    if (cases.length === 0) {
        console.log('ready');
        return;
    }
    for (const directory of cases) {
        reported = [];
        try {
            runCase(runtime, directory);
        } catch (error) {
            const text = [String(error.message || error), ...reported].join('\n');
            fs.writeFileSync(path.join(directory, 'error.txt'), text);
        }
    }
}

main().catch((error) => {
    process.stderr.write(String(error.stack || error) + '\n');
    process.exit(1);
});
