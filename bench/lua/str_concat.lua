-- FOR R& = 1 TO reps: S$ = "": FOR J& = 1 TO len: S$ = S$ + "x": NEXT: NEXT (the counts of kq_bench.cpp)
local t0 = os.clock()
local shrink = tonumber(arg and arg[1]) or 1  -- the counts divided by it (bench/run.sh under callgrind)
local reps, len = 1000 // shrink, 2000
local s
for r = 1, reps do
  s = ""
  for j = 1, len do s = s .. "x" end
end
print(#s)
io.stderr:write(string.format("%.3f\n", (os.clock() - t0) * 1000))
