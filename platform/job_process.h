#pragma once
// Worker processes: starting one with a request pipe and an answer pipe, reading and writing
// them, ending it; and on the worker's side, reaching those pipes and capturing its console.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A pipe end or file handle: a descriptor on POSIX, a HANDLE on Windows.
using ChannelHandle = intptr_t;

// A started worker: its process and the parent's ends of its two pipes.
struct JobProcessHandles {
  intptr_t process = -1;
  ChannelHandle toWorker = -1;
  ChannelHandle fromWorker = -1;
};

// Starts `program` with `arguments` followed by the two numbers of the worker's pipe ends
// (requests, answers), standard input and output on the null device; nothing on failure.
std::optional<JobProcessHandles> StartJobProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                 std::string& error);

// Writes every byte; false when the other end is gone.
bool WriteChannel(ChannelHandle channel, std::string_view bytes);

// Reads what is there, waiting for at least one byte; 0 at the end, -1 on failure.
int64_t ReadChannel(ChannelHandle channel, char* buffer, size_t capacity);

// Closes a pipe end.
void CloseChannel(ChannelHandle channel);

// Ends the process at once.
void KillJobProcess(intptr_t process);

// Waits for the process to end and frees what the system keeps of it.
void ReapJobProcess(intptr_t process);

// A pipe end handed to a worker by StartJobProcess, from its argument text.
ChannelHandle ChannelFromArgument(const std::string& text);

// Makes the system end this worker when the process that started it ends, so that no worker
// of a killed run writes on into the next run's files.
void EndWithStarter();

// The path of the running program.
std::string OwnExecutablePath();

// The number of processors the process may use.
unsigned ProcessorCount();

// The process's own identifier.
int64_t OwnProcessId();
