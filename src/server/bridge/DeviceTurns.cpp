/*
 * Keeps one line of jobs per device, keyed by its string. Taking a turn either makes the job the
 * running one or queues its id; destroying the Turn passes the device to the next id. Ids start at
 * 1, so a running value of 0 means the device is free.
 */
#include "DeviceTurns.h"

#include <algorithm>

namespace pexolin {

DeviceTurns::DeviceTurns()
    : m_state(std::make_shared<State>())
{
}

DeviceTurns::Turn DeviceTurns::take(std::string const& device)
{
    std::lock_guard lock(m_state->mutex);
    auto const id = ++m_state->lastId;
    auto& line = m_state->lines[device];
    if (line.running == 0)
        line.running = id;
    else
        line.waiting.push_back({ id, {} });
    return Turn(m_state, device, id);
}

DeviceTurns::Turn::~Turn()
{
    // A moved-from Turn has no state and must not leave the line twice.
    if (m_state)
        m_state->leave(m_device, m_id);
}

void DeviceTurns::State::park(std::string const& device, std::uint64_t id, Resume resume)
{
    {
        std::lock_guard lock(mutex);
        auto& line = lines[device];
        if (line.running != id) {
            auto const place = std::ranges::find(line.waiting, id, &Waiting::id);
            if (place != line.waiting.end()) {
                place->resume = std::move(resume);
                return;
            }
        }
    }
    resume();
}

void DeviceTurns::State::leave(std::string const& device, std::uint64_t id)
{
    Resume next;
    {
        std::lock_guard lock(mutex);
        auto const found = lines.find(device);
        if (found == lines.end())
            return;
        auto& line = found->second;
        if (line.running == id) {
            line.running = 0;
            if (!line.waiting.empty()) {
                // Its wait, parked or still to come, completes now.
                line.running = line.waiting.front().id;
                // Empty when the next job has not parked yet; park then finds its id running and
                // resumes at once.
                next = std::move(line.waiting.front().resume);
                line.waiting.pop_front();
            }
        } else {
            // A job dropped before its turn gives up its place without disturbing the running one.
            std::erase_if(line.waiting, [id](Waiting const& waiting) { return waiting.id == id; });
        }
        if (line.running == 0 && line.waiting.empty())
            lines.erase(found);
    }
    // Called after the lock is released, so the resumed job can use the lines itself.
    if (next)
        next();
}

}
