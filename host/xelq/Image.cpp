/*
 * Converts a program tree to and from its byte image, and prints it as JSON. The image holds the
 * networks first and then the programs, because ReadTree checks a program's commands against
 * networks it has already read. ReadTree gives back a whole tree or nothing: a failed check drops
 * what was read so far.
 */
#include "host/xelq/Image.h"

#include <fstream>

namespace host::xelq {
namespace {

constexpr uint32_t kMagic = 0x47505158;  // "XQPG"
// Upper bounds on the counts and array lengths that ReadTree takes from the image, so that a
// corrupt count is refused before its loop starts.
constexpr uint64_t kMaxPrograms = 16;
constexpr uint64_t kMaxCommands = 1u << 16;
constexpr uint64_t kMaxAttachments = 1u << 16;
constexpr uint64_t kMaxNetworks = 1u << 10;

// ReadTree also refuses a repeated type, so a tree that it accepts has at most three programs,
// well below kMaxPrograms.
bool IsChildType(uint32_t type) {
    return type == 1 || type == 2 || type == 4;
}

bool CheckCommand(const TreeImage& tree, const ProgramImage& program, const Command& command) {
    // The kind was cast from a raw number and may lie outside the enum, hence the comparison with
    // its last value. The network index must pass here before it is used below.
    if (command.network >= tree.networks.size() || command.kind > Command::Kind::kUnload) {
        return false;
    }
    const gpu::Network& network = *tree.networks[command.network];
    if (command.kind != Command::Kind::kRun) {
        // Loads and unloads bind no attachments, so lists on them make the command invalid.
        return command.inputs.empty() && command.outputs.empty();
    }
    // Wants one attachment for each binding position, with exactly the bytes of the tensor bound
    // there. With attachment sizes {16, 64} and a command list {1}, the network must have one such
    // tensor, of 64 bytes.
    auto fits = [&](const std::vector<uint32_t>& attachments, const std::vector<uint32_t>& tensors,
                    const std::vector<uint64_t>& sizes) {
        if (attachments.size() != tensors.size()) {
            return false;
        }
        for (size_t position = 0; position < attachments.size(); ++position) {
            if (attachments[position] >= sizes.size() ||
                sizes[attachments[position]] != network.tensors[tensors[position]].bytes) {
                return false;
            }
        }
        return true;
    };
    return fits(command.inputs, network.inputs, program.inputBytes) &&
           fits(command.outputs, network.outputs, program.outputBytes);
}

}  // namespace

gpu::ByteImage WriteTree(const TreeImage& tree) {
    return gpu::WriteImage([&tree](gpu::ByteWriter& writer) {
        // ReadTree takes the same fields in the same order and widths, so a change here needs its
        // match there and a new kImageVersion. Counts are cast to 64 bits to fix their width.
        writer.Put(kMagic);
        writer.Put(tree.version);
        writer.Put(static_cast<uint64_t>(tree.networks.size()));
        for (const auto& network : tree.networks) {
            gpu::WriteNetwork(writer, *network);
        }
        writer.Put(static_cast<uint64_t>(tree.programs.size()));
        for (const ProgramImage& program : tree.programs) {
            writer.Put(program.type);
            writer.PutArray(program.inputBytes);
            writer.PutArray(program.outputBytes);
            writer.Put(static_cast<uint64_t>(program.commands.size()));
            for (const Command& command : program.commands) {
                writer.Put(static_cast<uint32_t>(command.kind));
                writer.Put(command.network);
                writer.PutArray(command.inputs);
                writer.PutArray(command.outputs);
            }
        }
    });
}

std::optional<TreeImage> ReadTree(const uint8_t* data, uint64_t size) {
    gpu::ByteReader reader(data, size);
    TreeImage tree;
    if (reader.Get<uint32_t>() != kMagic) {
        return std::nullopt;
    }
    tree.version = reader.Get<uint32_t>();
    if (tree.version != kImageVersion) {
        return std::nullopt;
    }
    const auto networks = reader.Get<uint64_t>();
    if (networks > kMaxNetworks) {
        return std::nullopt;
    }
    for (uint64_t index = 0; index < networks; ++index) {
        std::optional<gpu::Network> network = gpu::ReadNetwork(reader);
        if (!network) {
            return std::nullopt;
        }
        // Shared and const from here on, so that a prepared network can hold on to it without a
        // copy.
        tree.networks.push_back(std::make_shared<const gpu::Network>(std::move(*network)));
    }
    const auto programs = reader.Get<uint64_t>();
    if (programs > kMaxPrograms) {
        return std::nullopt;
    }
    // A failed read ends the loop early instead of running through the remaining count; the check
    // after the loop then refuses the tree.
    for (uint64_t index = 0; index < programs && reader.Ok(); ++index) {
        ProgramImage program;
        program.type = reader.Get<uint32_t>();
        program.inputBytes = reader.GetArray<uint64_t>(kMaxAttachments);
        program.outputBytes = reader.GetArray<uint64_t>(kMaxAttachments);
        const auto commands = reader.Get<uint64_t>();
        if (commands > kMaxCommands || !IsChildType(program.type)) {
            return std::nullopt;
        }
        for (const ProgramImage& other : tree.programs) {
            if (other.type == program.type) {
                return std::nullopt;
            }
        }
        for (uint64_t at = 0; at < commands && reader.Ok(); ++at) {
            Command command;
            command.kind = static_cast<Command::Kind>(reader.Get<uint32_t>());
            command.network = reader.Get<uint32_t>();
            command.inputs = reader.GetArray<uint32_t>(kMaxAttachments);
            command.outputs = reader.GetArray<uint32_t>(kMaxAttachments);
            // The reader is asked first, so that CheckCommand judges values that were really in
            // the image.
            if (!reader.Ok() || !CheckCommand(tree, program, command)) {
                return std::nullopt;
            }
            program.commands.push_back(std::move(command));
        }
        tree.programs.push_back(std::move(program));
    }
    // Bytes left over after the last program make the image invalid too, as does a read that
    // failed in the loops above.
    if (!reader.Ok() || reader.Remaining() != 0) {
        return std::nullopt;
    }
    return tree;
}

bool DumpJson(const TreeImage& tree, const std::string& path) {
    // Indexed by the value of Command::Kind, so the order must follow the enum. A kind beyond
    // kUnload would read past the end; trees from ReadTree have none.
    static constexpr const char* kCommandNames[] = {"load", "run", "unload"};
    std::ofstream out(path);
    // Writes {1, 2, 3} as [1, 2, 3] and an empty list as []. As in the loops below, the separator
    // goes before each element but the first, since JSON allows no trailing comma.
    auto list = [&](const auto& values) {
        out << '[';
        for (size_t index = 0; index < values.size(); ++index) {
            out << (index == 0 ? "" : ", ") << values[index];
        }
        out << ']';
    };
    out << "{\n  \"version\": " << tree.version << ",\n  \"networks\": [";
    for (size_t index = 0; index < tree.networks.size(); ++index) {
        const gpu::Network& network = *tree.networks[index];
        out << (index == 0 ? "" : ",") << "\n    {\"tensors\": " << network.tensors.size()
            << ", \"constants\": " << network.constants.size() << ", \"inputs\": ";
        list(network.inputs);
        out << ", \"outputs\": ";
        list(network.outputs);
        out << ", \"ops\": [";
        for (size_t at = 0; at < network.ops.size(); ++at) {
            const gpu::Op& op = network.ops[at];
            out << (at == 0 ? "" : ",") << "\n      {\"name\": \"" << op.number << '_'
                << gpu::ProfileName(op.kind) << "\", \"inputs\": ";
            list(op.inputs);
            out << ", \"outputs\": ";
            list(op.outputs);
            out << '}';
        }
        out << "]}";
    }
    out << "],\n  \"programs\": [";
    for (size_t index = 0; index < tree.programs.size(); ++index) {
        const ProgramImage& program = tree.programs[index];
        out << (index == 0 ? "" : ",") << "\n    {\"type\": " << program.type
            << ", \"input_bytes\": ";
        list(program.inputBytes);
        out << ", \"output_bytes\": ";
        list(program.outputBytes);
        out << ", \"commands\": [";
        for (size_t at = 0; at < program.commands.size(); ++at) {
            const Command& command = program.commands[at];
            out << (at == 0 ? "" : ", ") << "{\"kind\": \""
                << kCommandNames[static_cast<uint32_t>(command.kind)]
                << "\", \"network\": " << command.network << ", \"inputs\": ";
            list(command.inputs);
            out << ", \"outputs\": ";
            list(command.outputs);
            out << '}';
        }
        out << "]}";
    }
    out << "]\n}\n";
    // Closing flushes the buffer, so a write that fails this late still shows in the result. A
    // file that did not open has set the fail state from the start, and the output above did
    // nothing.
    out.close();
    return !out.fail();
}

}  // namespace host::xelq
