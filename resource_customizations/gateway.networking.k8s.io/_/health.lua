-- Gateways and classes carry their conditions in status; routes carry them per parent.
local checked = {"Accepted", "Programmed", "ResolvedRefs"}
local function judge(conditions, seen)
  for _, c in ipairs(conditions or {}) do
    for _, t in ipairs(checked) do
      if c.type == t then
        if c.status == "False" then
          if c.reason == "Pending" then return "Progressing", c.message end
          return "Degraded", c.message
        end
        seen.any = true
      end
    end
  end
  return nil
end
local status = obj.status or {}
local seen = {}
local result, message = judge(status.conditions, seen)
if result ~= nil then return {status = result, message = message} end
for _, parent in ipairs(status.parents or {}) do
  result, message = judge(parent.conditions, seen)
  if result ~= nil then return {status = result, message = message} end
end
if not seen.any then
  return {status = "Progressing", message = "Waiting for the controller to accept the resource"}
end
return {status = "Healthy"}
