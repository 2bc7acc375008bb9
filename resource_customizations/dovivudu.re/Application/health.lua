-- An application managed by another application is as healthy as it reports itself.
local health = (obj.status or {}).health
if health == nil or health.status == nil or health.status == "" then
  return {status = "Progressing", message = "Waiting for the application to report its health"}
end
return {status = health.status, message = health.message}
