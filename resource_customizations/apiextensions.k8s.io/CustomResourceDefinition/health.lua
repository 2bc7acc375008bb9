-- A definition is healthy once established; rejected names make it degraded.
local conditions = (obj.status or {}).conditions or {}
local established = nil
for _, c in ipairs(conditions) do
  if c.type == "NamesAccepted" and c.status == "False" then
    return {status = "Degraded", message = c.message}
  end
  if c.type == "Established" then established = c end
end
if established ~= nil and established.status == "True" then
  return {status = "Healthy", message = established.message}
end
return {status = "Progressing", message = "Waiting for the definition to be established"}
